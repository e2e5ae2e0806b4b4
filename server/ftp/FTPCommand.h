#pragma once

#include "ybase/text/YString.h"

// One command line of the control connection, split at its first space into
// the command (trimmed, upper-cased) and the argument (trimmed). A line
// without a space is all command with an empty argument.
struct FTPCommand {
    // The longest command line read; a longer one is refused, not buffered.
    static constexpr unsigned long MAX_LINE = 4096;

    YString name;
    YString argument;

    static FTPCommand parse(const YString& line);
};

// The address and port of a PORT or EPRT argument.
struct FTPDataAddress {
    bool ipv6 = false;
    YString address;  // the text as given: dotted IPv4 or an IPv6 literal
    unsigned port = 0;

    // PORT "h1,h2,h3,h4,p1,p2": false when there are fewer than six numbers,
    // a number is not decimal or out of 0-255. (A seventh part is OR-ed into
    // the port like the sixth.)
    static bool parsePort(const YString& argument, FTPDataAddress& out);
    // EPRT "<d>1<d>address<d>port<d>" (family 1 IPv4, 2 IPv6; any printable
    // delimiter <d>): false when malformed.
    static bool parseExtendedPort(const YString& argument, FTPDataAddress& out);
};
