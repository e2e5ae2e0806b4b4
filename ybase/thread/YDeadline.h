#pragma once

// Internal to the thread area: absolute deadlines for the timed waits of
// semaphores, mutexes and joins.
//
// The waits use the CLOCK_REALTIME forms (sem_timedwait,
// pthread_mutex_timedlock, pthread_timedjoin_np) rather than the
// CLOCK_MONOTONIC ones (sem_clockwait, pthread_mutex_clocklock,
// pthread_clockjoin_np): the thread sanitizer of our compilers does not
// intercept the clock forms, so a timed wait through them looks
// unsynchronised and every access it orders is reported as a data race. The
// price is that a step of the wall clock during a wait lengthens or shortens
// that one wait.

#include <ctime>

namespace ybase_thread {

inline timespec realtimeDeadline(unsigned long ms)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec at{};
    at.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
    long nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
    at.tv_sec += nsec / 1000000000L;
    at.tv_nsec = nsec % 1000000000L;
    return at;
}

}  // namespace ybase_thread
