#pragma once

#include <cstddef>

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
    // How many of this handler's scripts can run at once (the processes of
    // its pool; 0: no such limit). Requests beyond it wait for a script slot
    // without holding a worker, instead of holding one each while they wait
    // for a process.
    virtual size_t processLimit() const { return 0; }
    // How long such a request may wait for a process (ms) before it is
    // refused; 0: without limit.
    virtual unsigned long processWaitMs() const { return 0; }
    // Writes the whole answer; failures propagate to the dispatcher's error
    // handling.
    virtual void serve(HTTPRequest& request, HTTPResponse& response) = 0;
};
