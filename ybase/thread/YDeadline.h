#pragma once

// Internal to the thread area: absolute deadlines on the monotonic clock for
// the timed waits of semaphores, mutexes and joins.

#include <ctime>

namespace ybase_thread {

inline timespec monotonicDeadline(unsigned long ms)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec at{};
    at.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
    long nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
    at.tv_sec += nsec / 1000000000L;
    at.tv_nsec = nsec % 1000000000L;
    return at;
}

}  // namespace ybase_thread
