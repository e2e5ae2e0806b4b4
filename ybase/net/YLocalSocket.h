#pragma once

#include "ybase/YBaseApi.h"

class YSocket;

// The connecting side of a local (Unix-domain) stream socket at a path of
// the file system; YLocalServerSocket is the listening side.
class YBASE_API YLocalSocket {
public:
    YLocalSocket() = delete;

    enum class Result { CONNECTED, BUSY, FAILED };

    // The longest path a local socket can have.
    static unsigned long maxPathLength();
    // Connects to the socket at path and hands the connection (blocking, to
    // be read and written like any other) to client. A listener whose queue
    // is full is BUSY at once instead of being waited for. errorCode: the
    // system's error code, 0 when connected.
    static Result connect(const char* path, YSocket& client, unsigned long& errorCode);
    // Two connected local stream sockets, both blocking: what one writes the
    // other reads. False (and neither set) when the system refused them.
    static bool makePair(YSocket& first, YSocket& second);
};
