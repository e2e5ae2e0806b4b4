#pragma once

#include <cstdint>
#include <memory>

#include "server/dns/YDNSMessage.h"

// Where the answer to one client's request goes: the client's address on the
// UDP socket, or its TCP connection. deliver may be called from any thread.
class YDNSReplyTarget {
public:
    virtual ~YDNSReplyTarget() = default;
    // Sends one complete answer (without the TCP length prefix).
    virtual void deliver(const uint8_t* message, unsigned length) = 0;
};

// A client's question on its way through the forwarder: what is needed to
// build its answer once the upstream one is in.
struct YDNSClientQuestion {
    uint8_t header[YDNSMessage::HEADER_SIZE] = {};  // the client's header (ID, RD)
    YDNSQuestion question;                          // as the client wrote it
    bool edns = false;                              // the client sent an OPT record
    unsigned limit = YDNSMessage::MAX_UDP_SIZE;     // the largest answer it takes
    std::shared_ptr<YDNSReplyTarget> target;
};
