#include <gtest/gtest.h>

#include "server/webdav/WebDAVRequest.h"

namespace {

// The server listens on 8080 (HTTP) and 8443 (HTTPS).
const unsigned OWN_PORTS[] = {8080, 8443};

TEST(WebDAVDestination, OnlyTheRequestsOwnHostIsThisServer)
{
    struct Case {
        const char* destination;
        const char* host;  // the request's Host header
        bool secure;
        bool local;
    } cases[] = {
        {"/webdav-users/alice/b.txt", "localhost:8080", false, true},     // a bare path
        {"http://localhost:8080/webdav-users/alice/b.txt", "localhost:8080", false, true},
        {"HTTP://LocalHost:8080/x", "localhost:8080", false, true},        // any case
        {"https://localhost:8443/x", "localhost:8080", false, true},       // our other port
        {"http://localhost:8080/x", "localhost", false, true},             // Host without its port
        {"http://example.test/x", "example.test", false, true},            // both on the default port
        {"http://example.test:80/x", "example.test", false, true},
        {"https://example.test/x", "example.test", true, true},
        {"http://[::1]:8080/x", "[::1]:8080", false, true},
        {"http://localhost:8080/x", "127.0.0.1:8080", false, true},      // loopback names of one machine
        {"http://127.0.0.1:8080/x", "[::1]:8080", false, true},
        {"http://127.0.0.1:8080/x", "example.test:8080", false, false},  // but not for another name
        {"http://localhost.evil:8080/x", "127.0.0.1:8080", false, false},
        {"http://evil.example/x", "localhost:8080", false, false},
        {"http://evil.example:8080/x", "localhost:8080", false, false},    // our port, another host
        {"//evil.example/x", "localhost:8080", false, false},
        {"http://localhost:9999/x", "localhost:8080", false, false},      // another server on this machine
        {"http://localhost.evil.example:8080/x", "localhost:8080", false, false},
        {"http://alice@localhost:8080/x", "localhost:8080", false, false},
        {"http://localhost:80x/x", "localhost:8080", false, false},
        {"http:///x", "localhost:8080", false, false},                    // no host at all
        {"http://localhost:8080/x", "", false, false},                    // no Host to compare with
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebDAVRequest::namesThisServer(c.destination, c.host, c.secure, OWN_PORTS, 2), c.local)
            << c.destination << " with Host " << c.host;
    }
}

}  // namespace
