#include "ybase/except/YMemoryException.h"

#include "ybase/system/YSystem.h"

// The system error code is read before anything else can change errno.
YMemoryException::YMemoryException(const char* message, int id) : YException()
{
    set("YMemoryException", message, id, YSystem::getSysErrCode());
}

YMemoryException::YMemoryException(const char* message, int id, unsigned long sysErrCode) : YException()
{
    set("YMemoryException", message, id, sysErrCode);
}

YMemoryException::YMemoryException(const YMemoryException& other) : YException(other) {}
