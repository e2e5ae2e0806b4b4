#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

class HTTPRequest;
class HTTPResponse;

// The generated listing of a folder without an index file: a sortable table
// of its sub-folders and files with size and modification time, and a link to
// the parent folder. Names are HTML-escaped in the text and percent-encoded in
// the links. The page is built in memory and sent in one piece without a
// Content-Length (chunked on a keep-alive connection).
class DirectoryIndex {
public:
    DirectoryIndex() = delete;

    // Lists request.documentRoot + request.localPath. Enumeration and socket
    // failures propagate.
    static void sendDirectoryIndex(HTTPRequest& request, HTTPResponse& response);

    // "" for 0 bytes, "1 KB" below 1024 bytes, "%u KB" up to 1023 KB, else "%.1f MB".
    static void formatSize(uint64_t size, YString& out);
};
