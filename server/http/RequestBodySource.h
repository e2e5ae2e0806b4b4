#pragma once

// Where the bytes of a request body come from: the transport that carried
// the request's head. An HTTP/1 connection reads them from its socket
// (ConnectionBodySource); another transport implements this for its
// streams. Handlers never use a source directly: they read through the
// request's RequestBodyReader, which adds what every transport shares.
//
// A source belongs to one request and is used by one thread at a time.
class RequestBodySource {
public:
    virtual ~RequestBodySource() = default;

    // Up to size bytes of the body, free of the transport's framing; waits
    // until at least one byte is there. 0 at the end of the body, or when the
    // peer went away before it (isComplete tells which); never more bytes
    // than the body holds. A body that breaks its framing throws
    // HTTPHeaderException (400); transport failures propagate
    // (YSocketException, a time-out included).
    virtual int read(void* buffer, unsigned long size) = 0;
    // Body bytes that read hands out without waiting (0 when unknown).
    virtual unsigned long available() const = 0;
    // The body has been read to its end (no body counts as read).
    virtual bool isComplete() const = 0;
    // The client holds its body back until it is told to go on ("100
    // Continue"): tells it now. Called at most once, before the first read
    // and before the answer's head.
    virtual void sendContinue() = 0;
};
