#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

#include <netinet/in.h>

// An IPv6 address with a port. The host name is looked up on the first
// getHostname and then kept.
class YBASE_API YIPAddressIPV6 {
public:
    // "::", port 0.
    YIPAddressIPV6();
    YIPAddressIPV6(const in6_addr& ipv6, int port);
    // An empty host gives "::"; others go through the IPv6 resolveHost with
    // the port as service (YUnknownHostException passes through).
    YIPAddressIPV6(const char* host, int port);

    const in6_addr& getIpAddress() const { return m_ipv6; }
    int getPort() const { return m_port; }
    // The text form, refreshed on each call.
    const YString& getIpAddressStr();
    // Reverse lookup on the first call; "<unknown>" when it fails.
    const YString& getHostname();

private:
    int m_port = 0;
    in6_addr m_ipv6{};
    YString m_hostname;
    YString m_addressText;
};
