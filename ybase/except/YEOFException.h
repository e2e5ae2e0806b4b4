#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// A read past the end of a file (-1). Not a YFileException.
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YEOFException : public YException
{
public:
    explicit YEOFException(const char* message);
    YEOFException(const char* message, int id, unsigned long sysErrCode);
    YEOFException(const YEOFException& other);
    YEOFException& operator=(const YEOFException& other) = default;
};
