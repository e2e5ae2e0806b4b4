#include "ybase/except/YSocketException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YSocketException::YSocketException(const char* message, int id) : YException()
{
    set("YSocketException", message, id, YSystem::getSysErrCode());
}

YSocketException::YSocketException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YSocketException", message, id, sysErrCode);
}

YSocketException::YSocketException(const YSocketException& other) : YException(other) {}
