#include "ybase/except/YUnknownHostException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YUnknownHostException::YUnknownHostException(const char* message, int id) : YException()
{
    set("YUnknownHostException", message, id, YSystem::getSysErrCode());
}

YUnknownHostException::YUnknownHostException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YUnknownHostException", message, id, sysErrCode);
}

YUnknownHostException::YUnknownHostException(const YUnknownHostException& other) : YException(other) {}
