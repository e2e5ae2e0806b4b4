/*
 * Reads the realtime clock and moves it from the 1970 epoch to 1601, in 100-nanosecond ticks.
 */
#include "ybase/time/YClock.h"

#include <time.h>

namespace yclock
{
YFileTime now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    YFileTime time;
    time.ticks = YFileTime::UNIX_EPOCH_TICKS + static_cast<uint64_t>(ts.tv_sec) * YFileTime::TICKS_PER_SECOND +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    return time;
}
} // namespace yclock
