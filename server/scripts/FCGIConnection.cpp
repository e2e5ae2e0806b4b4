#include "server/scripts/FCGIConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/except/YUnknownHostException.h"
#include "ybase/text/YFormattedString.h"

FCGIConnection::~FCGIConnection() = default;

void FCGIConnection::connectTCP(const char* host, const char* port)
{
    pipe = false;
    try {
        init(host, atoi(port), true);
        create(false);
        connect();
        setRecvTimeout(timeLimit);
    } catch (const YSocketException&) {
        throw YException(YFormattedString("FCGI connection via TCP/IP failed: %s:%s", host, port), -1);
    } catch (const YUnknownHostException&) {
        throw YException(YFormattedString("FCGI connection via TCP/IP failed: %s:%s", host, port), -1);
    }
}

unsigned long FCGIConnection::maxPipePathLength()
{
    return sizeof(sockaddr_un::sun_path) - 1;
}

FCGIConnection::PipeResult FCGIConnection::connectPipe(const char* path, unsigned long& errorCode)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length == 0 || length > maxPipePathLength()) {
        errorCode = ENOENT;
        return PIPE_FAILED;
    }
    memcpy(address.sun_path, path, length);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        errorCode = static_cast<unsigned long>(errno);
        return PIPE_FAILED;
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
        return error == EAGAIN ? PIPE_BUSY : PIPE_FAILED;
    }
    // Blocking again for the exchange; the receive timeout is the time limit.
    // (Setting the flags outright spares the read of the old ones: the socket
    // was created with no other status flag.)
    if (fcntl(fd, F_SETFL, 0) != 0) {
        errorCode = static_cast<unsigned long>(errno);
        ::close(fd);
        return PIPE_FAILED;
    }
    init(fd, reinterpret_cast<const sockaddr&>(address), static_cast<int>(sizeof(sa_family_t)));
    setRecvTimeout(timeLimit);
    pipe = true;
    errorCode = 0;
    return PIPE_CONNECTED;
}

int FCGIConnection::read(void* buffer, unsigned long n, bool peek)
{
    try {
        return YSocket::read(buffer, n, peek);
    } catch (const YSocketException& e) {
        if (e.getId() == YSocketException::CLOSED)
            return 0;
        throw;
    }
}

bool FCGIConnection::hasDataWaiting()
{
    pollfd entry{getHandle(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

unsigned long FCGIConnection::readFully(void* buffer, unsigned long n)
{
    unsigned long got = 0;
    while (got < n) {
        int count = read(static_cast<unsigned char*>(buffer) + got, n - got, false);
        if (count <= 0)
            break;
        got += static_cast<unsigned long>(count);
    }
    return got;
}
