#include "ybase/except/YThreadException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YThreadException::YThreadException(const char* message, int id) : YException()
{
    set("YThreadException", message, id, YSystem::getSysErrCode());
}

YThreadException::YThreadException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YThreadException", message, id, sysErrCode);
}

YThreadException::YThreadException(const YThreadException& other) : YException(other) {}
