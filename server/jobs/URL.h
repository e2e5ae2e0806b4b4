#pragma once

#include "ybase/text/YString.h"

// A URL split into its parts.
struct URL {
    // From the URL, else the protocol's default.
    int port = 80;
    // The text before "://", or "http" when the URL has none.
    YString protocol;
    // Everything after the first "/" behind the host (or the port), without
    // that "/"; empty when there is none.
    YString path;
    YString host;
};

// Splits text into protocol, host, port and path. Known protocols (lower
// case, compared exactly) and their default ports: "http" 80, "https" 443,
// "ftp" 21, "irc" 6667; any other raises MalformedURLException
// "protocol not supported" (id 0). A URL holding a control character (CR,
// LF, any byte below 0x20 or DEL) raises "invalid character in URL" (id 0).
//
// A ":" anywhere behind the protocol separator is taken as the port
// separator: the host is the text before it, the port the decimal number
// after it ('8080/x' gives 8080) and the path what follows the next "/".
void parseURL(const char* text, URL& out);

// The URL that a redirect's Location names, seen from the URL base: an
// absolute URL ("scheme://...") as it stands, "//host/path" with base's
// protocol, "/path" on base's protocol, host and port, and any other text
// relative to the folder of base's path (its query left out).
YString resolveURL(const char* base, const char* location);
