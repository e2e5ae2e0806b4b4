#pragma once

#include <cstdint>

#include "server/http/http2/HTTP2RequestHead.h"

// What an HTTP2Session tells the connection's owner about its streams. The
// calls come from inside HTTP2Session::receive (and pendingOutput for
// closes), on the session's thread; the handler may call back into the
// session from them (answer, read the body, reset).
class HTTP2StreamHandler {
public:
    virtual ~HTTP2StreamHandler() = default;

    // A complete request head that passed the checks. When head.endStream is
    // false a body follows: onRequestBody tells when bytes arrive.
    virtual void onRequest(const HTTP2RequestHead& head) = 0;
    // New body bytes are buffered for the stream (HTTP2Session::readBody
    // takes them), or the body is complete (isBodyComplete).
    virtual void onRequestBody(int32_t streamId) = 0;
    // The stream is over: answered in full (errorCode 0), reset by either
    // side, or ended with the connection. Whatever works for it stops; the
    // stream's id is no longer valid. Only for streams onRequest announced
    // and for stream 1 of an upgraded connection.
    virtual void onStreamClosed(int32_t streamId, uint32_t errorCode) = 0;
};
