#pragma once

#include <cstdint>

#include "server/http/RequestHandler.h"

class StaticFileCache;

// The handlers the HTTP layer answers with itself.

// A file sent as it is (ranges, If-Modified-Since). Small files may be sent
// from an event loop.
class StaticFileHandler : public RequestHandler {
public:
    // The largest file an event loop answers itself: it fits into an empty
    // send buffer, so writing it never waits.
    static constexpr uint64_t MAX_INLINE_FILE = 64 * 1024;

    // cache: the process's file cache, or null when it is off.
    explicit StaticFileHandler(StaticFileCache* cache) : fileCache(cache) {}

    bool answersWithoutWaiting(const HTTPRequest& request) const override;
    void serve(HTTPRequest& request, HTTPResponse& response) override { sendFile(request, response); }
    // The file of the request with the client's range and condition.
    static void sendFile(HTTPRequest& request, HTTPResponse& response);

private:
    StaticFileCache* fileCache;
};

// The generated listing of a folder without an index file.
class DirectoryListingHandler : public RequestHandler {
public:
    bool answersWithoutWaiting(const HTTPRequest&) const override { return false; }
    void serve(HTTPRequest& request, HTTPResponse& response) override;
};

// OPTIONS on any path: the methods this server knows, no body.
class OptionsHandler : public RequestHandler {
public:
    bool answersWithoutWaiting(const HTTPRequest&) const override { return true; }
    void serve(HTTPRequest& request, HTTPResponse& response) override;
};
