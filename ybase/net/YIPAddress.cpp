/*
 * Holds an IPv4 address with its port and turns it into text or a host name on request. Both
 * getters return references to members of the object, so the results live no longer than it does.
 */
#include "ybase/net/YIPAddress.h"

#include "ybase/except/YUnknownHostException.h"
#include "ybase/net/YSocketUtils.h"

YIPAddress::YIPAddress() = default;

YIPAddress::YIPAddress(unsigned long ipv4, int port) : m_port(port), m_ipv4(ipv4) {}

YIPAddress::YIPAddress(const char* host, int port) : m_port(port)
{
    // A null host is treated like an empty one.
    const char* text = host ? host : "";
    if (*text == 0)
        m_ipv4 = 0;
    else if (YSocketUtils::isIpAddress(text))
        m_ipv4 = YSocketUtils::ipAddr2NBO(text);
    else
        m_ipv4 = YSocketUtils::resolveHost(text);
}

const YString& YIPAddress::getIpAddressStr()
{
    YSocketUtils::ipAddr2String(m_ipv4, m_addressText);
    return m_addressText;
}

const YString& YIPAddress::getHostname()
{
    // An empty name means "not looked up yet".
    if (m_hostname.length() == 0) {
        try {
            YSocketUtils::resolveIpAddress(m_ipv4, m_hostname, m_port);
        } catch (const YUnknownHostException&) {
            // Storing the placeholder also keeps a failed lookup from being repeated on each call;
            // other exceptions pass through.
            m_hostname = "<unknown>";
        }
    }
    return m_hostname;
}
