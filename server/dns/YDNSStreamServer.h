#pragma once

#include <atomic>
#include <cstdint>

#include "ybase/net/YServerSocket.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"

class YDNSServer;
class YSocket;

// DNS over TCP on the port of the UDP service: each message and each answer
// is preceded by its length in two bytes (RFC 7766), and answers are never
// cut to 512 bytes, so a client that got a truncated UDP answer gets the
// whole one here. Connections are served one after the other on the
// service's own thread; a connection that stays silent for the idle time, or
// is still open after the connection time, is closed, so none can hold the
// service for long.
class YDNSStreamServer : public YRunable {
public:
    static constexpr unsigned long IDLE_TIMEOUT_MS = 3000;
    static constexpr unsigned long CONNECTION_TIME_MS = 10000;
    static constexpr unsigned MAX_MESSAGES_PER_CONNECTION = 64;

    explicit YDNSStreamServer(YDNSServer& server);
    ~YDNSStreamServer() override;
    YDNSStreamServer(const YDNSStreamServer&) = delete;
    YDNSStreamServer& operator=(const YDNSStreamServer&) = delete;

    // Binds host and port and starts the thread. Raises YSocketException
    // "Cannot bind to %s:%u".
    void start(const char* host, int port);
    void stop(bool wait, unsigned long timeoutMs);
    void run() override;

private:
    void serve(YSocket& connection);

    YDNSServer& m_server;
    YServerSocket m_listenSocket;
    // The connection being served (a copy sharing it), so that stop can
    // close it and end a read that waits for the client.
    YSocket m_current;
    YCriticalSection m_currentLock;
    std::atomic<bool> m_stop{false};
};
