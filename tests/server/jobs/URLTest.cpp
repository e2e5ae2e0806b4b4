/*
 * Checks how parseURL() splits an address into protocol, host, port and path, which addresses it
 * refuses, and how resolveURL() combines a base address with a redirect target. Each test runs a
 * small table, and refusal() hands back the exception so that its message and id can be compared.
 */
#include <gtest/gtest.h>

#include "server/jobs/MalformedURLException.h"
#include "server/jobs/URL.h"

namespace {

// The exception parseURL throws for text; a failure when it throws none.
MalformedURLException refusal(const char* text)
{
    URL url;
    try {
        parseURL(text, url);
    } catch (const MalformedURLException& e) {
        return e;
    }
    ADD_FAILURE() << "no exception for " << text;
    return MalformedURLException("no exception", -1);
}

TEST(URL, Parts)
{
    struct Case {
        const char* text;
        const char* protocol;
        const char* host;
        int port;
        const char* path;
    };
    // A missing protocol means http, and a missing port comes from the protocol, such as 443 for
    // https. Paths are stored without their leading slash. In "81x" the port ends at the first
    // non-digit and the rest up to the slash is dropped.
    const Case cases[] = {
        {"http://example.test:8080/a/b?c=1", "http", "example.test", 8080, "a/b?c=1"},
        {"example.test/x", "http", "example.test", 80, "x"},
        {"https://example.test", "https", "example.test", 443, ""},
        {"https://example.test/", "https", "example.test", 443, ""},
        {"ftp://files.test/pub", "ftp", "files.test", 21, "pub"},
        {"irc://chat.test", "irc", "chat.test", 6667, ""},
        {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, ""},
        // Any colon after the protocol separates the port, also one in the path.
        {"http://example.test/a:b", "http", "example.test/a", 0, ""},
        {"http://example.test:81x/y/z", "http", "example.test", 81, "y/z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        URL url;
        parseURL(c.text, url);
        EXPECT_STREQ(url.protocol, c.protocol);
        EXPECT_STREQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_STREQ(url.path, c.path);
    }
}

TEST(URL, UnknownProtocols)
{
    // Protocol names are matched with case, and an empty one before "://" is refused rather than
    // treated as missing.
    for (const char* text : {"gopher://example.test/", "HTTP://example.test/", "://x"}) {
        SCOPED_TRACE(text);
        MalformedURLException e = refusal(text);
        EXPECT_STREQ(e.getMessage(), "protocol not supported");
        EXPECT_EQ(e.getId(), 0);
        EXPECT_STREQ(e.getClassName(), "MalformedURLException");
        EXPECT_EQ(e.getSysErrCode(), 0u);
    }
}

TEST(URL, ControlCharactersAreRefused)
{
    // A redirect's Location with a CR or LF would add lines to the next
    // request head (the second row is the input the fuzzer found).
    for (const char* text : {"http://a.test/x\rX-Injected: 1", "\r", "http://a.test\n/", "http://a.\x01test/",
                             "http://a.test/\x7f"}) {
        SCOPED_TRACE(text);
        EXPECT_STREQ(refusal(text).getMessage(), "invalid character in URL");
    }
    URL next;
    // Follows the path of a redirect: the target is resolved against the base, then parsed.
    EXPECT_THROW(parseURL(resolveURL("http://a.test/x", "/y\r\nX-Injected: 1"), next), MalformedURLException);
}

TEST(URL, RedirectTargets)
{
    struct Case {
        const char* base;
        const char* location;
        const char* expected;
    };
    // A relative target replaces what follows the last slash of the base path, with the query
    // removed first; otherwise the slash in "q=1/2" would count. A target starting with "/" keeps
    // host and port, while "//" keeps only the protocol, so 8443 is gone.
    const Case cases[] = {
        {"http://a.test/x/y", "https://b.test/z", "https://b.test/z"},
        {"http://a.test:8080/x/y", "/new", "http://a.test:8080/new"},
        {"https://a.test/x/y", "/", "https://a.test/"},
        {"http://a.test/x/y?q=1/2", "z?k", "http://a.test/x/z?k"},
        {"http://a.test", "z", "http://a.test/z"},
        {"https://a.test:8443/x", "//b.test/p", "https://b.test/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_STREQ(resolveURL(c.base, c.location), c.expected);
    }
}

} // namespace
