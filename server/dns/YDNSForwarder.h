#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "server/dns/YDNSReplyTarget.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/net/YSocketPoller.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"
#include "ybase/thread/YWorkerPool.h"

// Passes questions to one upstream name server without making anyone wait:
// submit sends the question and returns at once; the forwarder's own thread
// polls the sockets of every question in flight (a bounded table), takes the
// first acceptable answer of each, and ends the questions whose time ran
// out. Each question leaves from a fresh socket (a random source port) with
// a random ID and the letters of its name in random case, and only an
// answer from the server's address and port that carries that ID and repeats
// the name in exactly that case is taken; anything else is dropped and the
// wait goes on. An answer with the TC flag is asked again over TCP (on a
// small pool, so that the poller never waits on a connection).
class YDNSForwarder : public YRunable {
public:
    static constexpr int DEFAULT_PORT = 53;
    static constexpr unsigned long DEFAULT_TIMEOUT_MS = 1000;
    static constexpr unsigned long TCP_TIMEOUT_MS = 2000;
    static constexpr unsigned MAX_PENDING = 1024;
    static constexpr unsigned MAX_ANSWER = 4096;

    // Called on the forwarder's threads with the upstream answer (its
    // question in the client's case), or with answer none and why.
    using Completion =
        std::function<void(const YDNSClientQuestion& client, const uint8_t* answer, unsigned length, const char* error)>;

    YDNSForwarder() = default;
    ~YDNSForwarder() override;
    YDNSForwarder(const YDNSForwarder&) = delete;
    YDNSForwarder& operator=(const YDNSForwarder&) = delete;

    // "host", "host:port", "[IPv6]:port" or a bare IPv6 address; port 53 when
    // none is given. False (and nothing set) for an empty host or a bad port.
    static bool parseTarget(const char* text, YString& host, int& port);
    // Sets and resolves the target (a name is resolved here, once). False
    // for a bad text or a name that does not resolve.
    bool setTarget(const char* text);
    void setTimeout(unsigned long ms) { m_timeoutMs = ms; }
    // The UDP payload size announced upstream (EDNS).
    void setPayload(uint16_t bytes) { m_payload = bytes; }
    const YString& getHost() const { return m_host; }
    int getPort() const { return m_port; }

    // Starts the polling thread; completion receives every outcome.
    void start(Completion completion);
    // Ends the thread; questions in flight get no outcome.
    void stop();
    void run() override;

    // Sends the client's question upstream; false when the table is full or
    // the question could not be sent (the caller answers it itself then).
    bool submit(const YDNSClientQuestion& client);
    unsigned pendingCount();

    // The query for the question (name in the given case), with id, RD as
    // asked and an OPT record announcing payload; its length.
    static unsigned buildQuery(const YDNSQuestion& question, const uint8_t* wireName, uint16_t id,
                               bool recursionDesired, uint16_t payload, uint8_t* out);
    // The answer carries id and the question exactly as sent (name bytes
    // compared with their case), type and class.
    static bool isAnswerTo(const uint8_t* answer, unsigned length, uint16_t id, const uint8_t* wireName,
                           unsigned wireNameLength, uint16_t type, uint16_t qclass);
    // Flips the case of each letter of the name at random (0x20 bits).
    static void randomizeCase(uint8_t* wireName, unsigned length);

private:
    struct Pending {
        bool active = false;
        YDatagramSocket socket;
        uint16_t id = 0;
        uint8_t wireName[YDNSQuestion::MAX_WIRE_NAME] = {};
        uint64_t deadlineMs = 0;
        YDNSClientQuestion client;
    };

    void receive(Pending& pending);
    void expire();
    void finish(Pending& pending, const uint8_t* answer, unsigned length, const char* error);
    void retryOverTcp(const Pending& pending);
    unsigned exchangeOverTcp(const uint8_t* query, unsigned length, const Pending& pending, uint8_t* answer);
    void release(Pending& pending);

    YString m_host;
    YString m_address;  // m_host resolved
    int m_port = DEFAULT_PORT;
    unsigned long m_timeoutMs = DEFAULT_TIMEOUT_MS;
    uint16_t m_payload = 1232;
    Completion m_completion;
    YSocketPoller m_poller;
    std::vector<Pending> m_table{MAX_PENDING};
    std::vector<unsigned> m_free;
    YCriticalSection m_lock;
    YWorkerPool m_tcpRetries;
    std::atomic<bool> m_stop{false};
};
