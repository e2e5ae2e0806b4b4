#include "server/scripts/FCGIConnection.h"

#include <cstdlib>

#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/except/YUnknownHostException.h"
#include "ybase/io/YPollSet.h"
#include "ybase/net/YLocalSocket.h"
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

unsigned long FCGIConnection::maxPipePathLength() { return YLocalSocket::maxPathLength(); }

FCGIConnection::PipeResult FCGIConnection::connectPipe(const char* path, unsigned long& errorCode)
{
    switch (YLocalSocket::connect(path, *this, errorCode)) {
    case YLocalSocket::Result::BUSY: return PIPE_BUSY;
    case YLocalSocket::Result::FAILED: return PIPE_FAILED;
    case YLocalSocket::Result::CONNECTED: break;
    }
    // The receive timeout is the time limit.
    setRecvTimeout(timeLimit);
    pipe = true;
    return PIPE_CONNECTED;
}

bool FCGIConnection::reuse(std::shared_ptr<YSocket>& kept)
{
    if (!kept || kept->getHandle() < 0)
        return false;
    // An idle FastCGI server sends nothing: anything readable is its end of
    // the connection (a worker that ended) or bytes of no request.
    if (YPollSet::hasInput(kept->getHandle())) {
        kept.reset();
        return false;
    }
    init(*kept);
    // Only this object holds the descriptor now: the kept socket must not
    // close it as it goes.
    kept->detachHandle();
    kept.reset();
    pipe = true;
    return true;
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
    return YPollSet::hasInput(getHandle());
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
