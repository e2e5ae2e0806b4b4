#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/net/YSocket.h"

// A listening TCP socket. bind() binds the address (port 0 picks a free one,
// which getPort reports afterwards) and starts listening; accept hands each
// connection to a client socket object.
class YBASE_API YServerSocket : public YSocket {
public:
    // Backlog 1.
    YServerSocket();
    YServerSocket(const char* host, int port, bool preferIPv4);

    void setBacklog(int backlog) { m_backlog = backlog; }
    int getBacklog() const { return m_backlog; }

    // Creates a stream socket when there is none, allows the address to be
    // reused (a port in TIME_WAIT binds again), binds, reads back the bound
    // local address and listens. Raises "Cannot bind to %s:%u" (-2) or
    // "Cannot listen socket." (-8).
    void bind();
    // One connection: client gets the new descriptor and the peer's address
    // (its other fields stay). False on a non-blocking listener without a
    // pending connection; other failures raise "Cannot accept socket." (-9).
    bool accept(YSocket& client);

private:
    int m_backlog = 1;
};
