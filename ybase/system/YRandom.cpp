/*
 * Fills a buffer from getrandom, which with flags 0 waits until the system's source is
 * initialised.
 */
#include "ybase/system/YRandom.h"

#include <cerrno>
#include <sys/random.h>

#include "ybase/except/YSystemException.h"

void YRandom::fill(void* bytes, unsigned long n)
{
    auto* out = static_cast<unsigned char*>(bytes);
    unsigned long done = 0;
    while (done < n) {
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw YSystemException("Cannot read random bytes", -1);
        }
        // A call may deliver fewer bytes than asked, so the loop continues behind them.
        done += static_cast<unsigned long>(got);
    }
}
