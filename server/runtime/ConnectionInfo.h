#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

// The origin of a log line: which client, listener or connection it is about.
// A value type; a new record has all numbers 0 and an empty text.
struct ConnectionInfo {
    uint32_t address = 0;  // IPv4 address in network byte order (first octet in the lowest byte); 0: none
    YString text;          // host or address text
    uint32_t port = 0;
    uint32_t number = 0;   // 1-based number of the worker serving the connection; 0: none

    void reset() {
        address = 0;
        text.clear();
        port = 0;
        number = 0;
    }
};
