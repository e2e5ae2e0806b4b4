#include "ybase/except/YSystemException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YSystemException::YSystemException(const char* message, int id) : YException()
{
    set("YSystemException", message, id, YSystem::getSysErrCode());
}

YSystemException::YSystemException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YSystemException", message, id, sysErrCode);
}

YSystemException::YSystemException(const YSystemException& other) : YException(other) {}
