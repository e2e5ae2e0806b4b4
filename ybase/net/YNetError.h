#pragma once

// Internal to the net area: the one place where a failed system call becomes
// an exception of the family. The error code is saved before the message is
// formatted, so formatting cannot replace it.

#include "ybase/except/YSocketException.h"
#include "ybase/except/YUnknownHostException.h"
#include "ybase/text/YFormattedString.h"

#include <cerrno>

namespace ybase_net {

[[noreturn]] inline void raiseSocketError(int sysErr, const char* message, int id)
{
    throw YSocketException(message, id, static_cast<unsigned long>(sysErr));
}

// "Cannot connect to %s:%u" and friends: built in a 512-byte buffer.
[[noreturn]] inline void raiseSocketError(int sysErr, const char* format, const char* address, int port, int id)
{
    YFormattedString message(512);
    message.format(format, address, static_cast<unsigned>(port));
    throw YSocketException(message, id, static_cast<unsigned long>(sysErr));
}

[[noreturn]] inline void raiseUnknownHost(const char* format, const char* host)
{
    const int sysErr = errno;
    YFormattedString message(format, host);
    throw YUnknownHostException(message, -1, static_cast<unsigned long>(sysErr));
}

}  // namespace ybase_net
