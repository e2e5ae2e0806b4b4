#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// Start-up of a system component (-1) and locale (-2) failures.
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YSystemException : public YException
{
public:
    explicit YSystemException(const char* message, int id = -1);
    YSystemException(const char* message, int id, unsigned long sysErrCode);
    YSystemException(const YSystemException& other);
    YSystemException& operator=(const YSystemException& other) = default;
};
