/*
 * Splits a host-list entry into host and port text. A bare IPv6 address is tested first, since its
 * colons would otherwise pass for a port separator.
 */
#include "server/runtime/HostEntry.h"

#include "ybase/net/YSocketUtils.h"

HostEntry HostEntry::parse(const YString& entry)
{
    HostEntry parsed;
    if (YSocketUtils::isIPv6Literal(entry)) {
        parsed.host = entry;
        return parsed;
    }
    const long bracket = entry.indexOf("]");
    if (bracket >= 0) {
        // "[::1]:8080" has its bracket at 4: host "::1", port "8080" after trimming.
        entry.substring(1, static_cast<unsigned long>(bracket), parsed.host);
        entry.substring(static_cast<unsigned long>(bracket) + 1, parsed.portText);
        parsed.portText.trim(':');
        parsed.portText.trim(' ');
        parsed.portText.trim(':');
        return parsed;
    }
    if (!entry.split(":", parsed.host, parsed.portText, true))
        parsed.host = entry;
    return parsed;
}
