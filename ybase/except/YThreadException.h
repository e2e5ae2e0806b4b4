#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// Thread failures: -1 cannot create, -2 priority, -3 cannot kill.
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YThreadException : public YException
{
public:
    YThreadException(const char* message, int id);
    YThreadException(const char* message, int id, unsigned long sysErrCode);
    YThreadException(const YThreadException& other);
    YThreadException& operator=(const YThreadException& other) = default;
};
