#pragma once

#include <atomic>
#include <cstdint>

#include "server/dns/YDNSMessage.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/thread/YRunable.h"

class CorvaneControl;
class YDNSServer;

// One worker of the DNS service's pool: answers one datagram at a time on its
// own thread, to the sender the service received it from.
class YDNSServerWorker : public YRunable {
public:
    YDNSServerWorker(YDNSServer& server, CorvaneControl* control, unsigned index);
    ~YDNSServerWorker() override;
    YDNSServerWorker(const YDNSServerWorker&) = delete;
    YDNSServerWorker& operator=(const YDNSServerWorker&) = delete;

    void run() override;
    // Starts the thread at the highest priority.
    void start();
    // Sets the stop flag, wakes the thread and joins it for at most
    // timeoutMs; ends it by force when that fails.
    void stop(bool wait, unsigned long timeoutMs);
    bool isBusy() const { return m_busy.load(); }
    unsigned getIndex() const { return m_index; }

    // Takes a copy of the datagram (at most 512 bytes) and the socket with
    // its sender as peer, and wakes the thread; false (nothing taken) while
    // the worker is busy.
    bool handleRequest(const YDatagramSocket& socket, const uint8_t* data, unsigned length);

private:
    void answer();

    std::atomic<bool> m_stop{false};
    YDNSServer& m_server;
    CorvaneControl* m_control;
    unsigned m_index;
    uint8_t m_request[YDNSMessage::MAX_UDP_SIZE] = {};
    unsigned m_requestLength = 0;
    YDatagramSocket m_socket;
    std::atomic<bool> m_busy{false};
};
