#pragma once

#include <chrono>
#include <cstdint>

// Counts one kind of client frame within a fixed time window: more than
// `limit` in one window is a flood. A window starts with its first event.
class HTTP2FloodCounter {
public:
    using Clock = std::chrono::steady_clock;

    HTTP2FloodCounter(uint32_t limit, Clock::duration window) : limit(limit), window(window) {}

    // Counts one event at now; true when that makes a flood.
    bool add(Clock::time_point now);

private:
    uint32_t limit;
    Clock::duration window;
    Clock::time_point windowStart{};
    uint32_t count = 0;
};
