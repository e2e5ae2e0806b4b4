#pragma once

#include <atomic>
#include <cstdint>

#include "server/dns/YDNSMessage.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/thread/YRunable.h"

class YDNSServer;

// One of the DNS service's UDP threads: all of them wait on the service's
// socket together, and each answers the datagram it received itself, from
// the records or the cache, at once; a question for the forwarder is handed
// to it and answered from its thread later, so no thread ever waits on the
// network. No hand-over between threads: the answer leaves from the thread
// the question came to.
class YDNSServerWorker : public YRunable {
public:
    static constexpr unsigned long RECEIVE_TIMEOUT_MS = 1000;

    YDNSServerWorker(YDNSServer& server, const YDatagramSocket& socket, unsigned index);
    ~YDNSServerWorker() override;
    YDNSServerWorker(const YDNSServerWorker&) = delete;
    YDNSServerWorker& operator=(const YDNSServerWorker&) = delete;

    void run() override;
    // Starts the thread at the highest priority.
    void start();
    // Sets the stop flag and joins the thread for at most timeoutMs (the
    // service closes the socket, which ends a waiting receive); ends it by
    // force when that fails.
    void stop(bool wait, unsigned long timeoutMs);
    unsigned getIndex() const { return m_index; }

private:
    std::atomic<bool> m_stop{false};
    YDNSServer& m_server;
    // A copy sharing the service's socket, with the peer of this thread's
    // last datagram.
    YDatagramSocket m_socket;
    unsigned m_index;
};
