#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

// The settings of one listener (one address and port, plain or TLS).
struct ListenerCFG {
    YString host{"localhost"};   // address to bind: a name, an IPv4/IPv6 address, or "all"
    YString hostName;            // reverse look-up of the bound address
    YString addressText;         // numeric form of the bound address
    uint32_t port = 80;
    YString portText;            // the port in decimal
    bool https = false;
    uint32_t sendBufferSize = 65535;     // of every accepted socket
    uint32_t receiveBufferSize = 65535;  // of every accepted socket
    uint32_t receiveTimeout = 30000;     // ms, of every accepted socket
    uint32_t keepAliveTimeout = 5000;    // ms a kept-alive connection may wait for its next request
    uint32_t backlog = 511;
};
