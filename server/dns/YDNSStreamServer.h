#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ybase/net/YServerSocket.h"
#include "ybase/net/YSocketPoller.h"
#include "ybase/thread/YRunable.h"

class YDNSServer;

// DNS over TCP on the port of the UDP service (RFC 7766): each message and
// each answer is preceded by its length in two bytes, and answers are never
// cut to a UDP size, so a client that got a truncated UDP answer gets the
// whole one here.
//
// One thread serves every connection on an event loop (non-blocking
// sockets, YSocketPoller): a client that connects and sends nothing costs
// nothing but its slot; pipelined questions are all read and each is
// answered as soon as its answer is there (local and cached ones at once,
// forwarded ones when the upstream answers, possibly out of order, as RFC
// 7766 allows: the IDs tell them apart). A connection without traffic and
// without a forwarded answer to wait for is closed after IDLE_TIMEOUT_MS;
// beyond maxConnections, new connections are closed at once.
class YDNSStreamServer : public YRunable {
public:
    static constexpr uint64_t IDLE_TIMEOUT_MS = 5000;
    // Answers waiting on one connection (forwarded, or written but not yet
    // sent) before it is read no further: a client that never reads cannot
    // make the server hold its answers without bound.
    static constexpr unsigned MAX_WAITING_ANSWERS = 64;
    static constexpr size_t MAX_UNSENT_BYTES = 256 * 1024;

    explicit YDNSStreamServer(YDNSServer& server);
    ~YDNSStreamServer() override;
    YDNSStreamServer(const YDNSStreamServer&) = delete;
    YDNSStreamServer& operator=(const YDNSStreamServer&) = delete;

    // Binds host and port and starts the thread. Raises YSocketException
    // "Cannot bind to %s:%u".
    void start(const char* host, int port, unsigned maxConnections);
    void stop(bool wait, unsigned long timeoutMs);
    void run() override;

    // For the answer targets (other threads): one more answer for connection id.
    void deliver(uint64_t id, const uint8_t* message, unsigned length);

private:
    struct Connection;
    class Target;

    void accept();
    void onEvent(uint64_t id, unsigned events);
    void readFrom(Connection& connection);
    void answerBuffered(Connection& connection);
    void queueAnswer(Connection& connection, const uint8_t* message, unsigned length);
    void flush(Connection& connection);
    void rearm(Connection& connection);
    void close(uint64_t id);
    void closeIdle();
    void serveDelivered();

    YDNSServer& m_server;
    YServerSocket m_listenSocket;
    YSocketPoller m_poller;
    unsigned m_maxConnections = 128;
    uint64_t m_nextId = 2;  // 1 is the listener
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> m_connections;
    std::vector<uint8_t> m_answer;
    // Changes of the table and the connections with answers delivered from
    // other threads. The loop changes the table, and reads it without the lock.
    std::mutex m_connectionsLock;
    std::vector<uint64_t> m_delivered;
    std::atomic<bool> m_stop{false};
};
