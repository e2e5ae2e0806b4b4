#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// Invalid date or time values (-1).
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YDateException : public YException
{
public:
    YDateException(const char* message, int id);
    YDateException(const char* message, int id, unsigned long sysErrCode);
    YDateException(const YDateException& other);
    YDateException& operator=(const YDateException& other) = default;
};
