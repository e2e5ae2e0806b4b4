#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// Allocation failures (id -2 from YMemory).
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YMemoryException : public YException
{
public:
    explicit YMemoryException(const char* message, int id = -1);
    YMemoryException(const char* message, int id, unsigned long sysErrCode);
    YMemoryException(const YMemoryException& other);
    YMemoryException& operator=(const YMemoryException& other) = default;
};
