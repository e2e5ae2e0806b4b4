#pragma once

#include "ybase/time/YFileTime.h"

// The system clock, read in the library's time form. Internal: the one place
// of the time area that asks the operating system for the time.
namespace yclock
{
// The current UTC time.
YFileTime now();
} // namespace yclock
