#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

struct YDNSQuestion;

// Asks one upstream name server one question over UDP and waits for its
// answer. Every exchange uses a fresh socket and a fresh random ID; only an
// answer that comes from the server's own address and port, carries that ID
// and repeats the question is taken. Anything else arriving meanwhile is
// dropped and the wait goes on until the timeout.
class YDNSForwarder {
public:
    static constexpr int DEFAULT_PORT = 53;
    static constexpr unsigned long DEFAULT_TIMEOUT_MS = 1000;

    YDNSForwarder() = default;

    // "host", "host:port", "[IPv6]:port" or a bare IPv6 address; port 53 when
    // none is given. False (and nothing set) for an empty host or a bad port.
    static bool parseTarget(const char* text, YString& host, int& port);
    bool setTarget(const char* text);
    void setTimeout(unsigned long ms) { m_timeoutMs = ms; }
    const YString& getHost() const { return m_host; }
    int getPort() const { return m_port; }

    // Sends the question with the RD flag as given and returns the answer's
    // length in out (at most outSize bytes; the answer keeps the forwarder's
    // random ID). Raises YSocketException when no acceptable answer came in
    // time or the server cannot be reached, YUnknownHostException when the
    // host name cannot be resolved.
    unsigned exchange(const YDNSQuestion& question, bool recursionDesired, uint8_t* out, unsigned outSize) const;

private:
    static bool isAnswerTo(const uint8_t* answer, unsigned length, uint16_t id, const YDNSQuestion& question);

    YString m_host;
    int m_port = DEFAULT_PORT;
    unsigned long m_timeoutMs = DEFAULT_TIMEOUT_MS;
};
