/*
 * Hands out a request's body from its connection and stops where the body ends. Chunked bodies go
 * through the decoder; for the others read advances delivered, which is measured against
 * contentLength.
 */
#include "server/http/ConnectionBodySource.h"

#include "server/http/HTTPRequest.h"
#include "server/runtime/UniversalSocket.h"

namespace {

// The connection as the supply of a chunked body's encoded bytes.
class SocketSource : public ChunkedBodyDecoder::Source {
public:
    explicit SocketSource(UniversalSocket& socket) : socket(socket) {}
    int read(void* buffer, unsigned long size) override { return socket.read(buffer, size, false); }
    bool readLine(YString& line, unsigned long maxLength, bool& overflow) override
    {
        return socket.readln(line, maxLength, overflow);
    }

private:
    UniversalSocket& socket;
};

}  // namespace

int ConnectionBodySource::read(void* buffer, unsigned long size)
{
    if (request.chunkedBody) {
        // The adapter holds just a reference, so making one per call loses nothing: progress is
        // kept in decoder.
        SocketSource source(socket);
        return decoder.read(source, buffer, size);
    }
    // Bytes after the body belong to the next request on the connection.
    int64_t left = request.contentLength - delivered;
    if (left <= 0) return 0;
    // With contentLength 100 and 90 delivered, a call for 8192 bytes is cut to 10.
    if (static_cast<int64_t>(size) > left) size = static_cast<unsigned long>(left);
    int count = socket.read(buffer, size, false);
    if (count > 0) delivered += count;
    return count;
}

unsigned long ConnectionBodySource::available() const
{
    // Buffered bytes still contain chunk framing, so their count is not a count of body bytes.
    if (request.chunkedBody) return 0;
    int64_t left = request.contentLength - delivered;
    if (left <= 0) return 0;
    unsigned long buffered = socket.getBufferedCount();
    return static_cast<int64_t>(buffered) < left ? buffered : static_cast<unsigned long>(left);
}

bool ConnectionBodySource::isComplete() const
{
    if (request.chunkedBody) return decoder.isComplete();
    // A request with length 0 is complete before the first read.
    return delivered >= request.contentLength;
}

void ConnectionBodySource::sendContinue() { socket.write("HTTP/1.1 100 Continue\r\n\r\n", 25); }
