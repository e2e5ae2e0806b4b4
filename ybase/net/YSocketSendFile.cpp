#include "ybase/net/YSocketUtils.h"

#include <sys/sendfile.h>

#include "ybase/net/YNetError.h"

uint64_t YSocketUtils::sendFile(int handle, int fileHandle, uint64_t offset, uint64_t count)
{
    off_t position = static_cast<off_t>(offset);
    uint64_t sent = 0;
    while (sent < count) {
        // The kernel moves at most about 2 GiB per call.
        size_t piece = count - sent > 0x40000000u ? 0x40000000u : static_cast<size_t>(count - sent);
        ssize_t result = ::sendfile(handle, fileHandle, &position, piece);
        if (result < 0) {
            if (errno == EINTR) continue;
            ybase_net::raiseSocketError(errno, "Cannot write into socket.", -3);
        }
        if (result == 0) break;  // the file ended early (it shrank meanwhile)
        sent += static_cast<uint64_t>(result);
    }
    return sent;
}
