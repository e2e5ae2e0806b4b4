// A request head as a client sends it: the bytes arrive on a socket, the
// worker's head reader and parser take them, and the request target is
// resolved against the fixture's host. A resolved file must stay below the
// root it was mapped to.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "fuzz/RequestFixture.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YException.h"

namespace {

// Hands the bytes to the reading end and closes the writing end, so the
// reader sees the peer's end after the data.
bool sendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return ::shutdown(fd, SHUT_WR) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::RequestFixture& fixture = fuzz::requestFixture();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fuzz::fail("socketpair", "");
    int bufferSize = 1 << 20;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    if (!sendAll(ends[1], data, size)) fuzz::fail("cannot queue the input", "");
    {
        UniversalSocket socket;
        socket.init(ends[0]);
        HTTPResponse response(&socket, nullptr);
        HTTPRequest request(&response, nullptr);
        YString rawHead;
        try {
            request.readHead(socket, rawHead);
            if (request.lines.size() > 0) {
                request.parseHead(fixture.settings, 0);
                request.vhost = const_cast<VHostCFG*>(&fixture.host);
                request.documentRoot = fixture.host.documentRoot;
                request.setURI(request.requestURI, HTTPRequest::URI_REQUEST);
                fixture.checkResolved(request);
            }
        } catch (const HTTPHeaderException&) {
        } catch (const YException&) {
        }
        socket.close();
    }
    ::close(ends[1]);
    return 0;
}
