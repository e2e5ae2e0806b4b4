#pragma once

#include <cstdint>
#include <memory>

#include "ybase/io/YSpoolFile.h"
#include "ybase/text/YString.h"

class HTTPRequest;
class RequestBodySource;

// The body of one request as handlers read it (HTTPRequest::body). The
// bytes come from a RequestBodySource, the transport's part; the reader adds
// what every transport shares:
// - the interim "100 Continue" before the first read, unless the answer's
//   head went out first (startAnswer);
// - the count of bytes read, and whether the body is complete;
// - collect: a body of unknown length (chunked) read as a whole, for
//   handlers that must announce its length before they pass it on.
//
// Errors: a body that breaks its framing throws HTTPHeaderException 400, a
// body over the limit of collect 413; both mark the request's connection for
// closing, since nothing tells where the next request starts. Transport
// failures propagate as YSocketException. Neither the source nor the request
// is owned. One request, one thread.
class RequestBodyReader {
public:
    // A collected body up to this size stays in memory; a larger one goes
    // to an unnamed spool file (YSpoolFile), gone with this object.
    static constexpr unsigned long MAX_BODY_IN_MEMORY = 128 * 1024;

    RequestBodyReader(RequestBodySource& source, HTTPRequest& request) : source(source), request(request) {}
    RequestBodyReader(const RequestBodyReader&) = delete;
    RequestBodyReader& operator=(const RequestBodyReader&) = delete;

    // Up to size bytes of the body; 0 at its end, or when the peer went away
    // before it (isComplete tells which). A collected body is served from
    // memory or its spool file.
    int read(void* buffer, unsigned long size);
    // Bytes that read hands out without waiting for the peer.
    unsigned long available() const;
    // Bytes handed out by read (decoded bytes; counted anew after collect).
    int64_t getBytesRead() const { return bytesRead; }
    // Reads a whole chunked body and makes its length the request's
    // contentLength (and its CONTENT-LENGTH header, with TRANSFER-ENCODING
    // gone), so a script sees a body of that length. Does nothing for a body
    // with a length or one collected before. Throws 413 above limit bytes,
    // 400 when the body breaks off before its end.
    void collect(int64_t limit);
    // The body has been read to its end (no body counts as read).
    bool isComplete() const;
    // The request asked for "100 Continue" and never got it, and its body
    // was not read: the client may still be holding it back, so the
    // connection closes after the answer.
    bool isRefused() const;
    // The answer's head goes out now (called by HTTPResponse): no "100
    // Continue" may follow it. Returns isRefused().
    bool startAnswer();

private:
    int readSource(void* buffer, unsigned long size);

    RequestBodySource& source;
    HTTPRequest& request;
    int64_t bytesRead = 0;
    bool continueSent = false;   // the interim "100 Continue" went out
    bool answerStarted = false;  // the answer's head went out
    bool collected = false;
    // A collected body: in memory (collectedBody from collectedOffset on) or
    // in spooledBody when it is large.
    YString collectedBody;
    unsigned long collectedOffset = 0;
    std::unique_ptr<YSpoolFile> spooledBody;
};
