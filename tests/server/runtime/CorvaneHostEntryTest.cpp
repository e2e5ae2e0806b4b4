/*
 * Checks how Corvane::parseHostEntry splits one host entry into a host and a port text, both
 * compared as strings.
 */
#include <gtest/gtest.h>

#include "server/runtime/Corvane.h"

namespace {

TEST(Corvane, HostEntries)
{
    struct Case {
        const char* entry;
        const char* host;
        const char* port;
    };
    // A bare ::1 is all host, so an IPv6 address needs brackets to carry a port. Brackets and
    // blanks are dropped, and a missing port gives an empty text.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", "8080"},
        {"::1", "::1", ""},
        {"[::1]:8081", "::1", "8081"},
        {"[::1] : 8082 ", "::1", "8082"},
        {"[fe80::1]", "fe80::1", ""},
        {"all", "all", ""},
        {"localhost : 81", "localhost", "81"},
        {"example.test", "example.test", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const Corvane::HostEntry parsed = Corvane::parseHostEntry(c.entry);
        EXPECT_STREQ(parsed.host, c.host);
        EXPECT_STREQ(parsed.portText, c.port);
    }
}

} // namespace
