#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/except/YException.h"

// A host name or address cannot be resolved (-1). Deliberately not a YSocketException, so socket handlers do not catch failed resolutions.
// The system error code is the calling thread's errno when the exception is
// built; the three-argument form takes a code saved earlier instead (for
// callers that format the message after the failing call).
class YBASE_API YUnknownHostException : public YException
{
public:
    YUnknownHostException(const char* message, int id);
    YUnknownHostException(const char* message, int id, unsigned long sysErrCode);
    YUnknownHostException(const YUnknownHostException& other);
    YUnknownHostException& operator=(const YUnknownHostException& other) = default;
};
