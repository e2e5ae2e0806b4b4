#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// File failures: -2 cannot open, -3 write, -4 read, -5 file pointer, size or flush.
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YFileException : public YException
{
public:
    YFileException(const char* message, int id);
    YFileException(const char* message, int id, unsigned long sysErrCode);
    YFileException(const YFileException& other);
    YFileException& operator=(const YFileException& other) = default;
};
