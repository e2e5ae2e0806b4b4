#pragma once

#include <cstdint>

#include "server/http/ChunkedBodyDecoder.h"
#include "server/http/RequestBodySource.h"

class HTTPRequest;
class UniversalSocket;

// The body of an HTTP/1 request as it follows the head on the connection:
// exactly contentLength bytes, or a chunked body decoded on the way
// (ChunkedBodyDecoder). The request's framing fields (chunkedBody,
// contentLength) are looked at on each call, since the head is parsed after
// this object is made. Neither the socket nor the request is owned.
class ConnectionBodySource : public RequestBodySource {
public:
    ConnectionBodySource(UniversalSocket& socket, const HTTPRequest& request) : socket(socket), request(request) {}

    int read(void* buffer, unsigned long size) override;
    // Bytes of a body with a length that the socket has already received;
    // 0 for a chunked body.
    unsigned long available() const override;
    bool isComplete() const override;
    // Writes the interim "HTTP/1.1 100 Continue" answer.
    void sendContinue() override;

private:
    UniversalSocket& socket;
    const HTTPRequest& request;
    ChunkedBodyDecoder decoder;
    int64_t delivered = 0;  // bytes of a body with a length handed out
};
