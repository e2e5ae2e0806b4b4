#pragma once

class HTTPRequest;
class HTTPResponse;

// One way of answering a request whose path has been resolved: a static
// file, a directory listing, OPTIONS, a script gateway or WebDAV. The
// worker's HandlerTable holds one object per way (one per distinct script
// handler line), built when the configuration is loaded; the dispatcher
// picks one and calls serve.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    // True when the answer can never make the thread wait (no process to
    // start, no body to read, no large file): a listener's event loop may
    // then answer the request itself instead of handing it to a worker.
    virtual bool answersWithoutWaiting(const HTTPRequest& request) const = 0;
    // True for a script gateway: the request needs one of the pool's script
    // slots and its chunked body collected before it runs.
    virtual bool runsScript() const { return false; }
    // Writes the whole answer; failures propagate to the dispatcher's error
    // handling.
    virtual void serve(HTTPRequest& request, HTTPResponse& response) = 0;
};
