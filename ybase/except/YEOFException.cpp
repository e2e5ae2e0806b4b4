#include "ybase/except/YEOFException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YEOFException::YEOFException(const char* message) : YException()
{
    set("YEOFException", message, -1, YSystem::getSysErrCode());
}

YEOFException::YEOFException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YEOFException", message, id, sysErrCode);
}

YEOFException::YEOFException(const YEOFException& other) : YException(other) {}
