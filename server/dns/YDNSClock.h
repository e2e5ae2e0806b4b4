#pragma once

#include <cstdint>

#include "ybase/system/YSystem.h"

// The monotonic clock of the DNS service (timeouts, cache ages): a change of
// the wall clock neither expires nor revives cache entries.
class YDNSClock {
public:
    YDNSClock() = delete;

    static uint64_t nowMs()
    {
        int64_t ticks = 0;
        int64_t frequency = 0;
        if (!YSystem::getPerformanceCounter(ticks) || !YSystem::getPerformanceFrequency(frequency) || frequency <= 0)
            return 0;
        return static_cast<uint64_t>(ticks / frequency) * 1000u +
               static_cast<uint64_t>((ticks % frequency) * 1000 / frequency);
    }
    static uint64_t nowSeconds() { return nowMs() / 1000u; }
};
