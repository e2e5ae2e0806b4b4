#pragma once

#include <cstdint>

#include "ybase/system/YSystem.h"

// The monotonic clock of the DNS service (timeouts, cache ages): a change of
// the wall clock neither expires nor revives cache entries.
class YDNSClock {
public:
    YDNSClock() = delete;

    static uint64_t nowMs() { return YSystem::getMonotonicMs(); }
    static uint64_t nowSeconds() { return nowMs() / 1000u; }
};
