/*
 * Keeps an IPv6 address and port, and fills its two text members when they are asked for.
 */
#include "ybase/net/YIPAddressIPV6.h"

#include "ybase/except/YUnknownHostException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/text/YNumberString.h"

YIPAddressIPV6::YIPAddressIPV6() = default;

YIPAddressIPV6::YIPAddressIPV6(const in6_addr& ipv6, int port) : m_port(port), m_ipv6(ipv6) {}

YIPAddressIPV6::YIPAddressIPV6(const char* host, int port) : m_port(port)
{
    const char* text = host ? host : "";
    if (*text != 0) {
        YNumberString service(port, "%i");
        YSocketUtils::resolveHost(text, m_ipv6, service);
    }
}

const YString& YIPAddressIPV6::getIpAddressStr()
{
    // The result goes into a member, so a reference returned earlier shows the refreshed text too.
    YSocketUtils::ipAddr2String(m_ipv6, m_addressText);
    return m_addressText;
}

const YString& YIPAddressIPV6::getHostname()
{
    if (m_hostname.length() == 0) {
        try {
            YSocketUtils::resolveIpAddress(m_ipv6, m_hostname, m_port);
        } catch (const YUnknownHostException&) {
            // This text is not empty, so a failed lookup is kept as well and not tried again.
            m_hostname = "<unknown>";
        }
    }
    return m_hostname;
}
