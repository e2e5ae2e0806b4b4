#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// A file to open for reading does not exist (-1). Not a YFileException.
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YFileNotFoundException : public YException
{
public:
    explicit YFileNotFoundException(const char* message);
    YFileNotFoundException(const char* message, int id, unsigned long sysErrCode);
    YFileNotFoundException(const YFileNotFoundException& other);
    YFileNotFoundException& operator=(const YFileNotFoundException& other) = default;
};
