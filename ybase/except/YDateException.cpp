#include "ybase/except/YDateException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YDateException::YDateException(const char* message, int id) : YException()
{
    set("YDateException", message, id, YSystem::getSysErrCode());
}

YDateException::YDateException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YDateException", message, id, sysErrCode);
}

YDateException::YDateException(const YDateException& other) : YException(other) {}
