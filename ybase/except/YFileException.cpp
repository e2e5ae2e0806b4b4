#include "ybase/except/YFileException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YFileException::YFileException(const char* message, int id) : YException()
{
    set("YFileException", message, id, YSystem::getSysErrCode());
}

YFileException::YFileException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YFileException", message, id, sysErrCode);
}

YFileException::YFileException(const YFileException& other) : YException(other) {}
