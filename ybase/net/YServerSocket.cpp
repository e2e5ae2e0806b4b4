/*
 * Adds listening to a YSocket: bind prepares the descriptor, the address and the queue, and accept
 * moves one connection at a time into a client object.
 */
#include "ybase/net/YServerSocket.h"

#include "ybase/net/YNetError.h"

#include <sys/socket.h>

using namespace ybase_net;

YServerSocket::YServerSocket() = default;

YServerSocket::YServerSocket(const char* host, int port, bool preferIPv4) : YSocket(host, port, preferIPv4) {}

void YServerSocket::bind()
{
    if (getHandle() < 0)
        create(false);
    // A port whose old connections still wait in TIME_WAIT must bind again.
    setReuseAddress(true);
    bindToAddress();

    if (::listen(getHandle(), m_backlog) != 0)
        raiseSocketError(errno, "Cannot listen socket.", -8);
}

bool YServerSocket::accept(YSocket& client)
{
    Address peer{};
    for (;;) {
        socklen_t length = sizeof peer;
        // Held for one round only. If another thread closes the listener, the shutdown wakes
        // accept4 and the descriptor is closed when this guard ends; a round begun after that gets
        // -1 and raises with EBADF.
        const HandleInUse inUse(*this);
        const int listener = inUse.get();
        const int handle = listener < 0 ? -1 : ::accept4(listener, &peer.base, &length, SOCK_CLOEXEC);
        if (handle >= 0) {
            client.adoptHandle(handle);
            client.setAddress(peer.base, length);
            return true;
        }
        const int sysErr = listener < 0 ? EBADF : errno;
        if (sysErr == EINTR)
            continue;
        if (sysErr == EAGAIN || sysErr == EWOULDBLOCK)
            return false;
        raiseSocketError(sysErr, "Cannot accept socket.", -9);
    }
}
