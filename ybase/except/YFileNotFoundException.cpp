#include "ybase/except/YFileNotFoundException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YFileNotFoundException::YFileNotFoundException(const char* message) : YException()
{
    set("YFileNotFoundException", message, -1, YSystem::getSysErrCode());
}

YFileNotFoundException::YFileNotFoundException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YFileNotFoundException", message, id, sysErrCode);
}

YFileNotFoundException::YFileNotFoundException(const YFileNotFoundException& other) : YException(other) {}
