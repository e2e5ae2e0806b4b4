#pragma once

#include <memory>

#include "ybase/net/YSocket.h"
#include "ybase/text/YString.h"

// The connection to a FastCGI server: a TCP socket, or a local (Unix-domain)
// socket of a pooled PHP FastCGI process. Both kinds are read and written
// through the YSocket operations; the receive timeout is the time limit.
//
// read differs from YSocket::read in one way: a peer that has closed gives
// 0 instead of raising, so a short answer is simply the end of the data.
// A timeout still raises YSocketException "Read timeout" (-5).
class FCGIConnection : public YSocket {
public:
    // Outcome of one attempt to open a local socket.
    enum PipeResult { PIPE_CONNECTED, PIPE_BUSY, PIPE_FAILED };

    static constexpr unsigned long DEFAULT_TIME_LIMIT = 30000;

    FCGIConnection() = default;
    ~FCGIConnection() override;

    unsigned long getTimeLimit() const { return timeLimit; }
    void setTimeLimit(unsigned long ms) { timeLimit = ms; }
    bool isPipe() const { return pipe; }

    // Connects over TCP and sets the receive timeout to the time limit.
    // Raises YException "FCGI connection via TCP/IP failed: %s:%s" (host, port).
    void connectTCP(const char* host, const char* port);

    // One attempt to open the local socket at path. PIPE_BUSY: the server's
    // queue is full. PIPE_FAILED: no server listens there (errorCode holds
    // the system's error code).
    PipeResult connectPipe(const char* path, unsigned long& errorCode);
    // Takes over kept, an open local connection kept from an earlier request
    // (kept lets go of it). False, with nothing taken over, when there is
    // none or the server has closed it meanwhile or left bytes on it (it is
    // closed then).
    bool reuse(std::shared_ptr<YSocket>& kept);

    int read(void* buffer, unsigned long n, bool peek) override;
    // True when bytes from the server wait to be read (a read would not block).
    bool hasDataWaiting();
    // Reads exactly n bytes unless the peer closes first; returns the count.
    unsigned long readFully(void* buffer, unsigned long n);

    // The longest path a local socket may have.
    static unsigned long maxPipePathLength();

private:
    unsigned long timeLimit = DEFAULT_TIME_LIMIT;
    bool pipe = false;
};
