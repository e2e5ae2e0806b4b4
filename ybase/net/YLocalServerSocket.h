#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

class YSocket;

// A listening local (Unix-domain) stream socket at a path of the file
// system. listen replaces a socket file left at the path by an ended
// process; close (and the destructor) removes the file again.
//
// Accepted connections are handed to YSocket objects, so that they are read
// and written like any other connection. Used by one thread.
class YBASE_API YLocalServerSocket {
public:
    YLocalServerSocket() = default;
    ~YLocalServerSocket();
    YLocalServerSocket(const YLocalServerSocket&) = delete;
    YLocalServerSocket& operator=(const YLocalServerSocket&) = delete;

    // Creates the socket at path and listens. Raises YSocketException
    // "Cannot bind to %s" (-2) when the path is too long or cannot be bound,
    // "Cannot listen socket." (-8).
    void listen(const char* path, int backlog);
    // Waits for the next connection and gives it to client. Raises
    // "Cannot accept socket." (-9).
    void accept(YSocket& client);
    // Stops listening and removes the socket file.
    void close();

private:
    int m_handle = -1;
    YString m_path;
};
