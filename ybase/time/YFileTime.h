#pragma once

#include <cstdint>

#include "ybase/YBaseApi.h"

// A point in time as a count of 100-nanosecond units since 1601-01-01
// 00:00:00 UTC, the form in which the system clock and file times are kept.
// Converted to and from seconds since 1970 by YSystem::windowsTime2CTime and
// YSystem::cTime2WindowsTime.
struct YBASE_API YFileTime
{
    static constexpr uint64_t TICKS_PER_SECOND = 10000000ULL;
    // 1970-01-01 00:00:00 UTC in this count.
    static constexpr uint64_t UNIX_EPOCH_TICKS = 116444736000000000ULL;
    // The largest count the calendar conversions accept (the sign bit clear).
    static constexpr uint64_t MAX_TICKS = 0x7FFFFFFFFFFFFFFFULL;

    uint64_t ticks = 0;
};
