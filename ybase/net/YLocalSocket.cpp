#include "ybase/net/YLocalSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ybase/net/YSocket.h"

unsigned long YLocalSocket::maxPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

YLocalSocket::Result YLocalSocket::connect(const char* path, YSocket& client, unsigned long& errorCode)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length == 0 || length > maxPathLength()) {
        errorCode = ENOENT;
        return Result::FAILED;
    }
    memcpy(address.sun_path, path, length);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        errorCode = static_cast<unsigned long>(errno);
        return Result::FAILED;
    }
    // Non-blocking, so that a full listen queue reports EAGAIN at once
    // instead of blocking: that is the "all instances busy" case.
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int error = errno;
        ::close(fd);
        errorCode = static_cast<unsigned long>(error);
        return error == EAGAIN ? Result::BUSY : Result::FAILED;
    }
    // Blocking again for the exchange. (Setting the flags outright spares the
    // read of the old ones: the socket was created with no other status flag.)
    if (fcntl(fd, F_SETFL, 0) != 0) {
        errorCode = static_cast<unsigned long>(errno);
        ::close(fd);
        return Result::FAILED;
    }
    client.init(fd, reinterpret_cast<const sockaddr&>(address), static_cast<int>(sizeof(sa_family_t)));
    errorCode = 0;
    return Result::CONNECTED;
}

bool YLocalSocket::makePair(YSocket& first, YSocket& second)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    first.init(fds[0], reinterpret_cast<const sockaddr&>(address), static_cast<int>(sizeof(sa_family_t)));
    second.init(fds[1], reinterpret_cast<const sockaddr&>(address), static_cast<int>(sizeof(sa_family_t)));
    return true;
}
