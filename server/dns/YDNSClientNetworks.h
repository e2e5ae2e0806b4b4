#pragma once

#include <cstdint>
#include <vector>

#include "ybase/text/YString.h"

// A client's address as 16 bytes: IPv6 as it is, IPv4 mapped (::ffff:a.b.c.d).
struct YDNSClientAddress {
    uint8_t bytes[16] = {};

    // From address text ("192.0.2.7", "2001:db8::1"); false when it is none.
    static bool parse(const char* text, YDNSClientAddress& address);
    bool isIPv4() const;
    // 127.0.0.0/8, ::1 and IPv4-mapped loopback.
    bool isLoopback() const;
    // The client's network for rate limiting: /24 for IPv4, /56 for IPv6,
    // as a key (the other bits zero).
    YDNSClientAddress network() const;
};

// The networks whose clients may use the forwarder, from the
// dnsForwardNetworks setting: "192.168.1.0/24, fd00::/8, 10.1.2.3" (an
// address without a length stands for itself). Loopback clients always may.
class YDNSClientNetworks {
public:
    // Replaces the list; false (and bad names the first entry that does not
    // parse) when an entry is wrong, the good ones are kept.
    bool parse(const char* list, YString& bad);
    bool contains(const YDNSClientAddress& address) const;
    // Loopback, or in one of the networks.
    bool mayForward(const YDNSClientAddress& address) const { return address.isLoopback() || contains(address); }

private:
    struct Network {
        YDNSClientAddress base;
        unsigned prefix = 128;
    };

    std::vector<Network> m_networks;
};
