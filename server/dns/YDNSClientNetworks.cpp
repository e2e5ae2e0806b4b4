/*
 * Parses client addresses and lists of networks, and tells whether an address lies in one of those
 * networks. Both families are held as 16 bytes, IPv4 in the mapped form ::ffff:a.b.c.d, so one
 * comparison serves both. The list parser masks each base once with keepBits; contains masks the
 * client's address to the same length and compares all 16 bytes.
 */
#include "server/dns/YDNSClientNetworks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ybase/net/YSocketUtils.h"
#include "ybase/text/YStringTokenizer.h"

namespace {

const unsigned IPV4_OFFSET = 12;  // where the IPv4 address sits in a mapped one
// The first 96 bits of a mapped address are fixed, so an IPv4 /24 is a /120 here.
const unsigned IPV4_NETWORK_BITS = 96 + 24;
const unsigned IPV6_NETWORK_BITS = 56;

bool parseIPv4(const char* text, uint8_t out[4])
{
    unsigned values[4];
    char tail = 0;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &values[0], &values[1], &values[2], &values[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (values[i] > 255)
            return false;
        out[i] = static_cast<uint8_t>(values[i]);
    }
    return true;
}

void keepBits(uint8_t bytes[16], unsigned bits)
{
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned from = i * 8;
        // Tested first, because bits - from is unsigned and would wrap. With bits = 100, byte 12
        // keeps its upper 4 bits (mask 0xF0) and bytes 13 to 15 become 0.
        if (from >= bits)
            bytes[i] = 0;
        else if (bits - from < 8)
            bytes[i] = static_cast<uint8_t>(bytes[i] & (0xFF << (8 - (bits - from))));
    }
}

} // namespace

bool YDNSClientAddress::parse(const char* text, YDNSClientAddress& address)
{
    address = YDNSClientAddress();
    if (std::strchr(text, ':') == nullptr) {
        if (!parseIPv4(text, address.bytes + IPV4_OFFSET))
            return false;
        // The marker is set only after the text has parsed, so a failed parse does not leave an
        // address that isIPv4 accepts.
        address.bytes[10] = 0xFF;
        address.bytes[11] = 0xFF;
        return true;
    }
    in6_addr v6{};
    if (!YSocketUtils::ipAddr2INADDR(text, v6))
        return false;
    std::memcpy(address.bytes, &v6, 16);
    return true;
}

bool YDNSClientAddress::isIPv4() const
{
    static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes, MAPPED, sizeof MAPPED) == 0;
}

bool YDNSClientAddress::isLoopback() const
{
    if (isIPv4())
        return bytes[IPV4_OFFSET] == 127;
    static const uint8_t V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, V6_LOOPBACK, 16) == 0;
}

YDNSClientAddress YDNSClientAddress::network() const
{
    YDNSClientAddress key = *this;
    keepBits(key.bytes, isIPv4() ? IPV4_NETWORK_BITS : IPV6_NETWORK_BITS);
    return key;
}

bool YDNSClientNetworks::parse(const char* list, YString& bad)
{
    m_networks.clear();
    bool fine = true;
    YStringTokenizer entries(list, ",", true);
    while (entries.hasMoreElements()) {
        YString entry(entries.nextValue());
        entry.trim(0);
        if (entry.length() == 0)
            continue;
        YString address = entry;
        YString length;
        entry.split("/", address, length, true);
        Network network;
        const bool parsed = YDNSClientAddress::parse(address, network.base);
        const unsigned maximum = network.base.isIPv4() ? 32 : 128;
        char* end = nullptr;
        // Without a length the entry stands for a single address, and end stays null.
        const long bits = length.length() > 0 ? std::strtol(length, &end, 10) : static_cast<long>(maximum);
        if (!parsed || (end != nullptr && *end != 0) || bits < 0 || bits > static_cast<long>(maximum)) {
            if (fine)
                bad = entry;
            fine = false;
            // A bad entry does not stop the parse: the good ones are still loaded, and bad names
            // the first that failed.
            continue;
        }
        network.prefix = static_cast<unsigned>(bits) + (network.base.isIPv4() ? 96 : 0);
        keepBits(network.base.bytes, network.prefix);
        m_networks.push_back(network);
    }
    return fine;
}

bool YDNSClientNetworks::contains(const YDNSClientAddress& address) const
{
    // An empty list contains no address.
    for (const Network& network : m_networks) {
        YDNSClientAddress masked = address;
        keepBits(masked.bytes, network.prefix);
        if (std::memcmp(masked.bytes, network.base.bytes, 16) == 0)
            return true;
    }
    return false;
}
