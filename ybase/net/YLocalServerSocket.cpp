/*
 * Runs the listening end of a Unix-domain stream socket, from binding a path to handing out
 * connections. The handle and the path are set together by listen and dropped together by close,
 * and a negative handle means not listening. A second listen therefore first closes the old socket
 * and removes its file.
 */
#include "ybase/net/YLocalServerSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocket.h"
#include "ybase/text/YFormattedString.h"

YLocalServerSocket::~YLocalServerSocket()
{
    close();
}

void YLocalServerSocket::listen(const char* path, int backlog)
{
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    // On Linux sun_path has 108 bytes, so 107 characters still fit; the zeroed struct supplies the
    // terminator that memcpy leaves out.
    if (length == 0 || length >= sizeof address.sun_path)
        throw YSocketException(YFormattedString("Cannot bind to %s", path), -2, ENAMETOOLONG);
    memcpy(address.sun_path, path, length);

    int handle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        throw YSocketException("Cannot create socket.", -3, static_cast<unsigned long>(errno));
    // A file left by an ended process would make the bind fail.
    unlink(path);
    if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(handle);
        throw YSocketException(YFormattedString("Cannot bind to %s", path), -2, static_cast<unsigned long>(error));
    }
    // Recorded before ::listen, so that if that call fails, the next close or the destructor still
    // closes the descriptor and removes the bound file.
    m_handle = handle;
    m_path = path;
    if (::listen(handle, backlog) != 0)
        throw YSocketException("Cannot listen socket.", -8, static_cast<unsigned long>(errno));
}

void YLocalServerSocket::accept(YSocket& client)
{
    for (;;) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        int handle = m_handle < 0 ? -1 : accept4(m_handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (handle >= 0) {
            client.init(handle, reinterpret_cast<const sockaddr&>(peer), static_cast<int>(sizeof(sa_family_t)));
            return;
        }
        int error = m_handle < 0 ? EBADF : errno;
        // A signal or a peer that gave up while queued is no fault of the listener, so the wait
        // goes on.
        if (error != EINTR && error != ECONNABORTED)
            throw YSocketException("Cannot accept socket.", -9, static_cast<unsigned long>(error));
    }
}

void YLocalServerSocket::close()
{
    if (m_handle < 0)
        return;
    ::close(m_handle);
    m_handle = -1;
    unlink(m_path);
    m_path.clear();
}
