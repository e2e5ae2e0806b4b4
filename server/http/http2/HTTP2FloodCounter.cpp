/*
 * Tallies events per fixed window, restarting it lazily at the first event after expiry.
 */
#include "server/http/http2/HTTP2FloodCounter.h"

bool HTTP2FloodCounter::add(Clock::time_point now) {
    if (count == 0 || now - windowStart >= window) {
        windowStart = now;
        count = 0;
    }
    ++count;
    return count > limit;
}
