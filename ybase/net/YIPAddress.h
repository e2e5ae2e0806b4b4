#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// An IPv4 address (network byte order) with a port. The host name is looked
// up on the first getHostname and then kept.
class YBASE_API YIPAddress {
public:
    // 0.0.0.0, port 0.
    YIPAddress();
    YIPAddress(unsigned long ipv4, int port);
    // An empty host gives 0.0.0.0, a dotted address is used directly,
    // anything else is resolved (YUnknownHostException passes through).
    YIPAddress(const char* host, int port);

    unsigned long getIpAddress() const { return m_ipv4; }
    int getPort() const { return m_port; }
    // The text form, refreshed on each call.
    const YString& getIpAddressStr();
    // Reverse lookup on the first call; "<unknown>" when it fails.
    const YString& getHostname();

private:
    int m_port = 0;
    unsigned long m_ipv4 = 0;
    YString m_hostname;
    YString m_addressText;
};
