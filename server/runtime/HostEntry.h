#pragma once

#include "ybase/text/YString.h"

// One entry of a host list (httpHost, httpsHost, dnsHost): an IPv6 address
// alone, "[v6]:port", "host:port" or "host" (ports may be missing).
struct HostEntry {
    YString host;
    YString portText;

    static HostEntry parse(const YString& entry);
};
