#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// Socket failures: -1 not available, -2 connect/bind, -3 create/write, -5 read timeout, -6 closed or read failed, -8 listen, -9 accept.
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YSocketException : public YException
{
public:
    // The ids callers tell apart.
    static constexpr int READ_TIMEOUT = -5;
    static constexpr int CLOSED = -6;

    YSocketException(const char* message, int id);
    YSocketException(const char* message, int id, unsigned long sysErrCode);
    YSocketException(const YSocketException& other);
    YSocketException& operator=(const YSocketException& other) = default;
};
