#pragma once

#include <cstdint>
#include <memory>

class ClientConnection;
class UniversalServer;

// A connection that left request-by-request HTTP/1 for a protocol with its
// own framing and many requests at once. It stays on its listener's event
// loop for its whole life: the loop watches one descriptor of the session
// and calls onReady when that is readable; the session does its work
// without waiting and says how the loop goes on.
class ConnectionSession {
public:
    enum class Next {
        IDLE,     // nothing in progress: the keep-alive time-out applies
        BUSY,     // waiting for the client: the receive time-out applies
        WORKING,  // only workers are busy (their own time-outs apply)
        CLOSE     // the connection ends now
    };

    virtual ~ConnectionSession() = default;
    // The descriptor the loop watches for the session (readable: call onReady).
    virtual int getHandle() const = 0;
    // Does what is ready (reads, writes, answers from workers), never waiting.
    virtual Next onReady() = 0;
    // The time-out ran out: ends the connection as politely as the
    // transport still allows (the loop closes it afterwards).
    virtual void onTimeout() = 0;
};

// Decides, for a listener, when a connection becomes a session and creates
// it. Called on the listener's event loop only.
class SessionOpener {
public:
    enum class Verdict {
        HTTP1,      // an ordinary HTTP/1 connection
        UNDECIDED,  // too few bytes to tell: read more
        SESSION     // open() takes it over
    };

    virtual ~SessionOpener() = default;
    // Looks at a connection before its first request (its TLS handshake
    // done, the bytes received so far in its socket's receive buffer).
    virtual Verdict inspect(ClientConnection& connection) = 0;
    // Takes the connection over; nullptr when that failed (the loop closes it).
    virtual std::unique_ptr<ConnectionSession> open(ClientConnection& connection, UniversalServer& listener) = 0;
};
