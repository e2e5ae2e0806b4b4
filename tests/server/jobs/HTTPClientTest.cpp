/*
 * Checks HTTPClient's request building, response parsing and chunked decoding on fixed strings,
 * with no connection opened. Tables of cases cover the accepted forms, and malformed input must
 * end in an HTTPClientException. The helpers bytes() and text() convert between std::string and
 * YString by explicit length, so bodies holding NUL bytes are compared in full.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/jobs/HTTPClient.h"
#include "server/jobs/HTTPClientException.h"

namespace {

YString bytes(const std::string& text)
{
    return YString(text.data(), static_cast<unsigned long>(text.size()));
}

std::string text(const YString& value)
{
    return std::string(static_cast<const char*>(value), value.length());
}

TEST(HTTPClient, RequestText)
{
    URL url;
    parseURL("https://example.test:8443", url);
    // The URL has no path, yet the request line must still ask for "/".
    EXPECT_EQ(text(HTTPClient::buildRequest(url, "")),
              "GET / HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\nCache-Control: max-age=0\r\n"
              "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
              "Upgrade-Insecure-Requests: 1\r\n"
              "User-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/49.0.2623.112 Safari/537.36\r\n\r\n");

    // Extra headers follow the built-in ones; a long path is never cut off.
    const std::string longPath(3000, 'p');
    parseURL(("http://example.test/" + longPath).c_str(), url);
    // Extra headers start with their own line end and carry none at the back; the builder adds the
    // final line end and the empty line.
    const std::string request = text(HTTPClient::buildRequest(url, "\r\nX-Job: 1"));
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(request.rfind("GET /" + longPath + " HTTP/1.1\r\n", 0), 0u);
    // 14 is the length of the expected tail: 2 for the line end, 8 for the header and 4 for the
    // closing line ends.
    EXPECT_EQ(request.substr(request.size() - 14), "\r\nX-Job: 1\r\n\r\n");
}

TEST(HTTPClient, ResponseParsing)
{
    struct Case {
        const char* name;
        std::string response;
        int code;
        const char* reason;
        std::string body;
        const char* header;
        const char* value;
    };
    // Only the first empty line ends the head, so the LF-only body keeps its own "\n\n". A header
    // line without a colon is skipped, and blanks around names and values are trimmed. The binary
    // body gives its length, 7, because a plain literal would stop at the NUL.
    const Case cases[] = {
        {"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\n\r\n", 301, "Moved Permanently", "",
         "Location", "/new"},
        {"LF only", "HTTP/1.0 200 OK\nServer: x\n\nbody\n\nmore", 200, "OK", "body\n\nmore", "Server", "x"},
        {"binary body", std::string("HTTP/1.1 200 OK\r\n\r\n") + std::string("\0\x01\xff\r\n\r\n", 7), 200, "OK",
         std::string("\0\x01\xff\r\n\r\n", 7), nullptr, nullptr},
        {"blank reason, spaced header", "HTTP/1.1 204 \r\nX-A :\t v \r\nno colon\r\n\r\n", 204, "", "", "X-A", "v"},
        {"later header wins", "HTTP/1.1 200 OK\r\nX: 1\r\nX: 2\r\n\r\n", 200, "OK", "", "X", "2"},
        {"value with colons", "HTTP/1.1 200 OK\r\nLocation: http://h:81/a\r\n\r\n", 200, "OK", "", "Location",
         "http://h:81/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPClient::Status status;
        HTTPClient::Headers headers;
        YString body;
        EXPECT_EQ(HTTPClient::parseResponse(bytes(c.response), status, headers, body), c.code);
        EXPECT_EQ(status.code, c.code);
        EXPECT_STREQ(status.reason, c.reason);
        EXPECT_EQ(text(body), c.body);
        // Rows with a null header skip the lookup.
        if (c.header != nullptr) {
            // An ASSERT, since the next line dereferences the result.
            ASSERT_NE(headers.get(c.header), nullptr);
            EXPECT_STREQ(*headers.get(c.header), c.value);
        }
    }
}

TEST(HTTPClient, ResponsesWithoutHead)
{
    // The first row has no blank after the code and is refused, while "HTTP/1.1 204 " in the table
    // above passes with an empty reason. The others lack the end of the head, any content, or a
    // status line.
    for (const char* response : {"HTTP/1.1 200\r\n\r\nbody", "HTTP/1.1 200 OK\r\nno end of head", "", "garbage\r\n\r\n"}) {
        SCOPED_TRACE(response);
        HTTPClient::Status status;
        HTTPClient::Headers headers;
        YString body;
        try {
            HTTPClient::parseResponse(response, status, headers, body);
            // Records the failure and returns without throwing, so the handler below does not see
            // it.
            FAIL() << "no exception";
        } catch (const HTTPClientException& e) {
            EXPECT_STREQ(e.getMessage(), "No HTTP-Header available !");
            EXPECT_EQ(e.getId(), -1);
        }
    }
    // Header names keep their case; lookups that must ignore it say so.
    HTTPClient::Status status;
    HTTPClient::Headers headers;
    YString body;
    HTTPClient::parseResponse("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", status, headers, body);
    EXPECT_EQ(headers.get("Transfer-Encoding"), nullptr);
    ASSERT_NE(HTTPClient::findHeader(headers, "Transfer-Encoding"), nullptr);
    EXPECT_STREQ(*HTTPClient::findHeader(headers, "TRANSFER-ENCODING"), "chunked");
}

TEST(HTTPClient, ChunkedBodies)
{
    // The extension after the size and the trailer after the last chunk are both dropped, leaving
    // "hello" plus the one-blank chunk.
    EXPECT_EQ(text(HTTPClient::decodeChunked(bytes("5\r\nhello\r\n1;ext=1\r\n \r\n0\r\nTrailer: x\r\n\r\n"))),
              "hello ");
    // Sizes are hexadecimal, so A means 10 bytes, and a bare LF is accepted as line end.
    EXPECT_EQ(text(HTTPClient::decodeChunked(bytes("A\n0123456789\n0\n\n"))), "0123456789");
    // The data itself contains a line end: the size of 3, not the next CRLF, decides where the
    // chunk stops.
    EXPECT_EQ(text(HTTPClient::decodeChunked(bytes(std::string("3\r\n\0\r\n\r\n0\r\n\r\n", 13)))),
              std::string("\0\r\n", 3));

    const std::string broken[] = {
        "5\r\nhel",                  // cut inside a chunk
        "5\r\nhello\r\n",            // no last chunk
        "zz\r\nhello\r\n0\r\n\r\n",  // no size
        "5\r\nhelloXX0\r\n\r\n",     // no line end after the data
        "FFFFFFFFF\r\nx\r\n0\r\n",   // a size beyond any response
        "",
    };
    for (const std::string& body : broken) {
        SCOPED_TRACE(body);
        // A damaged body must throw, never come back shortened. The nine F digits stand for
        // 68719476735, which does not fit in 32 bits, and an empty body fails for want of a last
        // chunk.
        EXPECT_THROW(HTTPClient::decodeChunked(bytes(body)), HTTPClientException);
    }
}

} // namespace
