/*
 * Drives HTTPRequest without a connection: the head tests put header lines straight into the
 * request and call parseHead(), and the URI tests call setURI() against a prepared virtual host.
 * HeadParser and URIFixture both turn an HTTPHeaderException into its status code and keep the
 * message, with 0 meaning accepted. Results are then read from the request's fields and, for
 * keep-alive, from the response it is tied to. The URI tests cover splitting, decoding, dot
 * segments, containment and the mapping to local files.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/VHostCFG.h"
#include "server/runtime/ServerCFG.h"

namespace {

// Holds one request with its response and settings, and parses a single head. Lines are added to
// the request and never removed, so a new head needs a new HeadParser. The message stays empty
// unless the head is refused, which is why accepted rows in the tables expect an empty text.
class HeadParser {
public:
    // The request keeps a pointer to the response, so the response is declared first: it is then
    // built before the request and destroyed after it.
    HeadParser() : response(nullptr, nullptr), request(&response, nullptr)
    {
        // These values show up in later checks: 8080 is the port when the head names none, and the
        // limit of 10 decides when a connection closes.
        settings.httpPort = 8080;
        settings.keepAlive = true;
        settings.keepAliveMaxRequests = 10;
        settings.receiveTimeout = 30000;
    }

    // Parses the lines; returns the status of the refusal, or 0.
    unsigned parse(std::initializer_list<const char*> lines, unsigned served = 0)
    {
        return parse(std::vector<std::string>(lines.begin(), lines.end()), served);
    }

    // served is the number of requests already answered on the connection, which matters for the
    // keep-alive limit.
    unsigned parse(const std::vector<std::string>& lines, unsigned served = 0)
    {
        for (const std::string& line : lines) request.lines.add(line.c_str());
        try {
            request.parseHead(settings, served);
        } catch (const HTTPHeaderException& e) {
            message = e.getMessage();
            return e.getStatus().getCode();
        }
        return 0;
    }

    ServerCFG settings;
    HTTPResponse response;
    HTTPRequest request;
    std::string message;
};

struct HeadCase {
    std::initializer_list<const char*> lines;
    unsigned status;
    const char* message;
};

}  // namespace

TEST(HTTPRequestParse, RefusedAndAcceptedHeads)
{
    // The slash counts too: 1 + 4095 characters make exactly the 4096 allowed, and one more gives
    // 414.
    const std::string longUri = "/" + std::string(4095, 'a');
    const std::string tooLongUri = "/" + std::string(4096, 'a');
    // The table stores bare pointers from c_str(), so these strings must be named variables that
    // live as long as the cases.
    const std::string acceptLine = "GET " + longUri + " HTTP/1.0";
    const std::string refuseLine = "GET " + tooLongUri + " HTTP/1.0";
    // A protocol that cannot be read, such as FOO, is treated like HTTP/1.1 and needs a Host
    // header. Two Host headers are tolerated when they differ only in case, whereas two different
    // Content-Length values are refused, as is a length together with a transfer coding, since the
    // end of the body would be ambiguous.
    const HeadCase cases[] = {
        {{"GET / HTTP/1.1", "Host: a"}, 0, ""},
        {{"GET / HTTP/1.1"}, 400, "Host-Header for HTTP/1.1 and higher required."},
        {{"GET / HTTP/1.0"}, 0, ""},
        {{"GET /"}, 505, "No HTTP version number sent."},
        {{"GET / HTTP/0.8"}, 0, ""},
        {{"GET / HTTP/0.7"}, 505, "HTTP version number must be >=0.9"},
        {{"GET / FOO", "Host: a"}, 0, ""},
        {{"GET / FOO"}, 400, "Host-Header for HTTP/1.1 and higher required."},
        {{"get / HTTP/1.0"}, 0, ""},
        {{"brew / HTTP/1.0"}, 400, "Unknown HTTP method BREW."},
        {{acceptLine.c_str()}, 0, ""},
        {{refuseLine.c_str()}, 414, "4096 Bytes allowed."},
        {{"GET / HTTP/1.0", "NoColonHere"}, 400, "Header delimiter ':' not found."},
        {{"POST / HTTP/1.0", "Content-Length: 12"}, 0, ""},
        {{"POST / HTTP/1.0", "Content-Length: -1"}, 400, "Invalid Content-Length."},
        {{"POST / HTTP/1.0", "Content-Length: 12abc"}, 400, "Invalid Content-Length."},
        {{"POST / HTTP/1.0", "Content-Length: 99999999999999999999"}, 400, "Invalid Content-Length."},
        {{"POST / HTTP/1.0", "Content-Length: 5", "Content-Length: 6"}, 400, "Invalid Content-Length."},
        {{"POST / HTTP/1.0", "Transfer-Encoding: chunked"}, 0, ""},
        {{"POST / HTTP/1.0", "Transfer-Encoding: Chunked"}, 0, ""},
        {{"POST / HTTP/1.0", "Transfer-Encoding: gzip, chunked"}, 501, "Transfer-Encoding is not supported."},
        {{"POST / HTTP/1.0", "Transfer-Encoding: chunked", "Content-Length: 5"}, 400,
         "Content-Length and Transfer-Encoding together."},
        {{"GET / HTTP/2.0", "Host: a"}, 505, "HTTP version HTTP/2.0 is not supported."},
        {{"GET / HTTP/9.9", "Host: a"}, 505, "HTTP version HTTP/9.9 is not supported."},
        {{"GET / HTTP/1.1", "Host: a", "X-A: 1", " folded"}, 400, "Folded header lines are not supported."},
        {{"GET / HTTP/1.1", "Host: a", "Host: b"}, 400, "Two different Host headers."},
        {{"GET / HTTP/1.1", "Host: a", "Host: A"}, 0, ""},
        {{"GET http:///x HTTP/1.1", "Host: a"}, 400, "No host in the request target."},
        // A header name is one token right up to its colon.
        {{"POST / HTTP/1.1", "Host: a", "Transfer-Encoding : chunked"}, 400, "Invalid header name."},
        {{"GET / HTTP/1.1", "Host: a", "X Forwarded: 1"}, 400, "Invalid header name."},
        {{"GET / HTTP/1.1", "Host: a", "X-A\t: 1"}, 400, "Invalid header name."},
        {{"GET / HTTP/1.1", "Host: a", "X\"A: 1"}, 400, "Invalid header name."},
        {{"GET / HTTP/1.1", "Host: a", ": 1"}, 400, "Invalid header name."},
        {{"GET / HTTP/1.1", "Host: a", "X-Odd_But.Valid!#$%&'*+^`|~: 1"}, 0, ""},
    };
    for (const HeadCase& c : cases) {
        HeadParser parser;
        // The request line labels a failure; it is cut to 40 characters so that the 4096-byte
        // targets do not flood the output.
        std::string first = *c.lines.begin();
        EXPECT_EQ(parser.parse(c.lines), c.status) << first.substr(0, 40);
        EXPECT_EQ(parser.message, c.message) << first.substr(0, 40);
    }
}

TEST(HTTPRequestParse, AbsoluteTargetNamesPathAndHost)
{
    HeadParser parser;
    // An absolute target wins over the Host header. The scheme is matched without regard to case
    // and the host is lower-cased, while the path and query go into requestURI.
    ASSERT_EQ(parser.parse({"GET HTTP://Other.Test:8081/a/b?c=d HTTP/1.1", "Host: ignored.test"}), 0u);
    EXPECT_STREQ(parser.request.requestURI, "/a/b?c=d");
    EXPECT_STREQ(parser.request.hostName, "other.test:8081");
    EXPECT_EQ(parser.request.hostPort, 8081);

    HeadParser bare;
    // The host in the target satisfies the HTTP/1.1 demand for a Host header. With no path the URI
    // becomes "/", and with no port the configured 8080 applies.
    ASSERT_EQ(bare.parse({"GET http://site.test HTTP/1.1"}), 0u);
    EXPECT_STREQ(bare.request.requestURI, "/");
    EXPECT_STREQ(bare.request.hostName, "site.test");
    EXPECT_EQ(bare.request.hostPort, 8080);
}

TEST(HTTPRequestParse, FillsFieldsFromHeaders)
{
    HeadParser parser;
    // The odd spelling is deliberate input: the method must come out upper-cased, the host
    // lower-cased and the user agent without its outer blanks.
    ASSERT_EQ(parser.parse({"get /x?y HTTP/1.1", "Host: Example.COM:8080", "User-Agent:  probe/1 ",
                            "Content-Type: multipart/form-data; boundary=XyZ", "Content-Length: 42"}),
              0u);
    HTTPRequest& r = parser.request;
    EXPECT_STREQ(r.method, "GET");
    EXPECT_EQ(r.methodIndex, HTTPRequest::METHOD_GET);
    EXPECT_STREQ(r.protocol, "HTTP/1.1");
    EXPECT_STREQ(r.hostName, "example.com:8080");
    EXPECT_EQ(r.hostPort, 8080);
    EXPECT_STREQ(r.userAgent, "probe/1");
    EXPECT_STREQ(r.mediaType, "multipart/form-data");
    EXPECT_STREQ(r.boundary, "XyZ");
    // Lookup ignores the case of the name and returns the whole value, although mediaType and
    // boundary were split out of it.
    EXPECT_STREQ(r.getHeader("CONTENT-TYPE"), "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(r.contentLength, 42);
    EXPECT_STREQ(r.requestURI, "/x?y");
    EXPECT_STREQ(r.getHeader("MISSING", "none"), "none");

    HeadParser noPort;
    ASSERT_EQ(noPort.parse({"GET / HTTP/1.1", "Host: a"}), 0u);
    EXPECT_EQ(noPort.request.hostPort, 8080);
}

TEST(HTTPRequestParse, KeepAliveByConnectionTokensAndVersionBelowMaximum)
{
    HeadParser asked;
    // Eight requests were served before, so this is the ninth of ten and the connection may stay
    // open. The header reports the configured limit of 10, not the number left.
    asked.parse({"GET / HTTP/1.1", "Host: a", "Connection: keep-alive"}, 8);
    EXPECT_TRUE(asked.response.keepAlive());
    ASSERT_NE(asked.response.getHeaderLines("Keep-Alive"), nullptr);
    // The idle time applied between requests, not the first request's time limit.
    EXPECT_STREQ(*asked.response.getHeaderLines("Keep-Alive"), "Keep-Alive: timeout=5, max=10");

    HeadParser last;
    // With nine served, this is the tenth and last request, so the response closes the connection
    // although the client asked to keep it.
    last.parse({"GET / HTTP/1.1", "Host: a", "Connection: keep-alive"}, 9);
    EXPECT_FALSE(last.response.keepAlive());
    EXPECT_STREQ(*last.response.getHeaderLines("Connection"), "Connection: close");

    // HTTP/1.1 stays open unless "close" is sent, and HTTP/1.0 closes unless "keep-alive" is sent.
    // The tokens are compared without regard to case and may stand in a list, as in "TE,
    // keep-alive".
    const struct {
        const char* protocol;
        const char* connection;  // nullptr: no Connection header
        bool keepAlive;
    } cases[] = {
        {"HTTP/1.1", "Keep-Alive", true},       {"HTTP/1.1", "TE, keep-alive", true},
        {"HTTP/1.1", nullptr, true},            {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "Close", false},           {"HTTP/1.0", nullptr, false},
        {"HTTP/1.0", "keep-alive", true},       {"HTTP/1.0", "KEEP-ALIVE", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> head = {std::string("GET / ") + c.protocol, "Host: a"};
        if (c.connection != nullptr) head.push_back(std::string("Connection: ") + c.connection);
        HeadParser parser;
        parser.parse(head);
        EXPECT_EQ(parser.response.keepAlive(), c.keepAlive) << c.protocol << " " << (c.connection ? c.connection : "-");
    }

    HeadParser off;
    off.settings.keepAlive = false;
    off.parse({"GET / HTTP/1.1", "Host: a", "Connection: keep-alive"});
    // With the feature switched off the mode is left unset, which is a different state from an
    // explicit close.
    EXPECT_EQ(off.response.getConnectionMode(), HTTPResponse::CONNECTION_UNSET);
}

namespace {

// What the worker passes for a request URI.
constexpr int REQUEST_FLAGS = HTTPRequest::URI_VIRTUAL_DIRECTORIES | HTTPRequest::URI_CHECK_CONTAINMENT;

// Prepares a virtual host with a handler for .php and two virtual directories, of which only /dav/
// allows WebDAV. Tests call set() for the shared request, or build further requests on the same
// host when they need fresh fields; those must set vhost themselves. host is declared before
// request because the request keeps its address.
class URIFixture : public ::testing::Test {
protected:
    URIFixture() : response(nullptr, nullptr), request(&response, nullptr)
    {
        host.handlers.put(".php", "PHPFCGI");
        VDir dir;
        dir.target = "/srv/Extra";
        // The key is lower-case and ends in a slash; the target keeps its capitals because it
        // names a real directory.
        host.vdirs.put("/extra/", dir);
        VDir dav;
        dav.target = "/srv/dav";
        dav.allowWebDAV = true;
        host.vdirs.put("/dav/", dav);
        request.vhost = &host;
        request.documentRoot = "/srv/www";
        request.methodIndex = HTTPRequest::METHOD_GET;
    }

    // The status of the refusal, or 0.
    unsigned set(const char* uri, int flags = REQUEST_FLAGS)
    {
        try {
            request.setURI(uri, flags);
        } catch (const HTTPHeaderException& e) {
            message = e.getMessage();
            return e.getStatus().getCode();
        }
        return 0;
    }

    VHostCFG host;
    HTTPResponse response;
    HTTPRequest request;
    std::string message;
};

}  // namespace

TEST_F(URIFixture, NormalisesSlashesAndSplitsTheQuery)
{
    // The double slash collapses and the backslash becomes a slash. The query starts at the first
    // question mark, so the second one stays inside it.
    ASSERT_EQ(set("/a//b\\d?x=1?y=2"), 0u);
    EXPECT_STREQ(request.scriptName, "/a/b/d");
    EXPECT_STREQ(request.queryString, "x=1?y=2");
    EXPECT_STREQ(request.fileName, "d");
    EXPECT_STREQ(request.filePath, "/srv/www/a/b/d");

    HTTPRequest again(&response, nullptr);
    again.vhost = &host;
    // With this flag the query string starts after the last question mark, while uri still holds
    // both parts.
    again.setURI("/a//b\\d?x=1?y=2", HTTPRequest::URI_LAST_QUERY);
    EXPECT_STREQ(again.queryString, "y=2");
    EXPECT_STREQ(again.uri, "/a/b/d?x=1?y=2");

    // Only the path is normalised: the query goes on byte for byte.
    HTTPRequest query(&response, nullptr);
    query.vhost = &host;
    query.setURI("//x//y?u=http://evil.example//x&b=a//b\\c", HTTPRequest::URI_ALL);
    EXPECT_STREQ(query.scriptName, "/x/y");
    EXPECT_STREQ(query.queryString, "u=http://evil.example//x&b=a//b\\c");
    EXPECT_STREQ(query.uri, "/x/y?u=http://evil.example//x&b=a//b\\c");
}

TEST_F(URIFixture, PercentDecoding)
{
    // 41 and 42 are the hexadecimal codes of A and B.
    ASSERT_EQ(set("/%41%42"), 0u);
    EXPECT_STREQ(request.scriptName, "/AB");
    for (const char* bad : {"/%4G", "/%zz"}) {
        HTTPRequest r(&response, nullptr);
        r.vhost = &host;
        EXPECT_THROW(r.setURI(bad, HTTPRequest::URI_ALL), HTTPHeaderException) << bad;
    }
    HTTPRequest lone(&response, nullptr);
    lone.vhost = &host;
    // A lone percent sign at the very end is dropped, unlike a percent sign followed by wrong
    // digits, which is refused above.
    lone.setURI("/abc%", HTTPRequest::URI_ALL);
    EXPECT_STREQ(lone.scriptName, "/abc");
    HTTPRequest nul(&response, nullptr);
    nul.vhost = &host;
    // A decoded NUL would end the path early for functions that take C strings, so "/a%00.txt" is
    // refused instead of naming "/a".
    EXPECT_THROW(nul.setURI("/a%00.txt", HTTPRequest::URI_ALL), HTTPHeaderException);
    // A path must be valid UTF-8: overlong forms, stray continuation bytes
    // and surrogates name no file.
    for (const char* bad : {"/%c0%ae%c0%ae/x", "/%e0%80%ae", "/a%80", "/%ed%a0%80", "/\xc3"}) {
        HTTPRequest r(&response, nullptr);
        r.vhost = &host;
        EXPECT_THROW(r.setURI(bad, HTTPRequest::URI_ALL), HTTPHeaderException) << bad;
    }
    HTTPRequest accented(&response, nullptr);
    accented.vhost = &host;
    // Percent-encoded and raw UTF-8 bytes may be mixed in one path and give the same kind of
    // result.
    accented.setURI("/caf%C3%A9/\xe6\x97\xa5", HTTPRequest::URI_ALL);
    EXPECT_STREQ(accented.scriptName, "/caf\xc3\xa9/\xe6\x97\xa5");

    YString latin;
    // The byte E4 alone is not valid UTF-8, so it is taken as Latin-1 and becomes C3 A4. The
    // second argument is the length of the encoded text, here four characters.
    HTTPRequest::percentDecode("%E4x", 4, latin, true);
    EXPECT_STREQ(latin, "\xC3\xA4x");
    YString utf8;
    // These bytes already form valid UTF-8 and must not be converted a second time.
    HTTPRequest::percentDecode("%C3%A4", 6, utf8, true);
    EXPECT_STREQ(utf8, "\xC3\xA4");
}

TEST_F(URIFixture, PathInfoByHandlerExtension)
{
    // The script name ends where a handler's extension meets a slash or the end of the path; the
    // rest becomes the path info. In "info.phpx" further letters follow, so no handler applies and
    // the path stays whole.
    ASSERT_EQ(set("/x/info.php/extra/path?q"), 0u);
    EXPECT_STREQ(request.scriptName, "/x/info.php");
    EXPECT_STREQ(request.pathInfo, "/extra/path");
    EXPECT_STREQ(request.scriptExtension, ".php");
    EXPECT_STREQ(request.fileName, "info.php");

    HTTPRequest other(&response, nullptr);
    other.vhost = &host;
    other.setURI("/x/info.phpx", HTTPRequest::URI_ALL);
    EXPECT_STREQ(other.scriptName, "/x/info.phpx");
    EXPECT_STREQ(other.pathInfo, "");
    EXPECT_STREQ(other.scriptExtension, "");
}

TEST(URIPaths, DotSegmentsAndExtensionEnds)
{
    // A final "." or ".." leaves a directory, so the result keeps a trailing slash: "/a/b/.."
    // becomes "/a/". Climbing above the root is refused, unlike the FTP mapping, which drops the
    // surplus steps.
    const struct {
        const char* path;
        const char* normalised;  // nullptr: refused
    } dots[] = {
        {"/a/b", "/a/b"},       {"/a/./b", "/a/b"},     {"/a/../b", "/b"},   {"/dir.phpx/../info.php", "/info.php"},
        {"/a/b/..", "/a/"},     {"/a/.", "/a/"},        {"/.", "/"},         {"/a/..", "/"},
        {"/a/.hidden", "/a/.hidden"}, {"/a/...", "/a/..."}, {"/..", nullptr}, {"/a/../../b", nullptr},
    };
    for (const auto& c : dots) {
        YString path(c.path);
        if (c.normalised == nullptr) {
            EXPECT_THROW(HTTPRequest::removeDotSegments(path), HTTPHeaderException) << c.path;
        } else {
            HTTPRequest::removeDotSegments(path);
            EXPECT_STREQ(path, c.normalised) << c.path;
        }
    }

    // end is the index just past the extension, or -1 if none ends at a path boundary. In
    // "/x/info.php/extra" that is 3 + 8 = 11. In "/a.php/b.php" the first match wins, giving 6.
    const struct {
        const char* path;
        long end;
    } ends[] = {
        {"/info.php", 9}, {"/x/info.php/extra", 11}, {"/dir.phpx/page.php", 18}, {"/dir.phpx/page.txt", -1},
        {"/a.php.txt", -1}, {"/a.php/b.php", 6},
    };
    for (const auto& c : ends) EXPECT_EQ(HTTPRequest::findExtensionEnd(YString(c.path), ".php"), c.end) << c.path;
}

TEST_F(URIFixture, Containment)
{
    // Leaving a directory is fine as long as the path stays below the root, so "/a/../b" passes.
    // The encoded case decodes to "/a/..\..\b" and climbs one level too far, which can be seen
    // only after decoding and turning backslashes into slashes.
    const struct {
        const char* uri;
        unsigned status;
    } cases[] = {
        {"/a/../b", 0}, {"/../b", 400}, {"/a/../../b", 400}, {"/..", 400}, {"/a/%2E%2E%5C..%5Cb", 400}, {"/./a/./b", 0},
    };
    for (const auto& c : cases) {
        HTTPRequest r(&response, nullptr);
        r.vhost = &host;
        r.documentRoot = "/srv/www";
        unsigned status = 0;
        try {
            r.setURI(c.uri, HTTPRequest::URI_ALL);
        } catch (const HTTPHeaderException& e) {
            status = e.getStatus().getCode();
            EXPECT_STREQ(e.getMessage(), "Path points outside home directory.");
        }
        EXPECT_EQ(status, c.status) << c.uri;
    }
}

TEST_F(URIFixture, VirtualDirectoriesAtPathBoundaries)
{
    // The prefix matches without regard to case. Its target replaces the document root, and the
    // remaining "/Sub/File.TXT" is appended to form filePath.
    ASSERT_EQ(set("/Extra/Sub/File.TXT"), 0u);
    EXPECT_EQ(request.vdir, host.vdirs.get("/extra/"));
    EXPECT_STREQ(request.documentRoot, "/srv/Extra");
    EXPECT_STREQ(request.localPath, "/Sub/File.TXT");  // case kept for the file system
    EXPECT_STREQ(request.filePath, "/srv/Extra/Sub/File.TXT");

    HTTPRequest prefixOnly(&response, nullptr);
    prefixOnly.vhost = &host;
    prefixOnly.documentRoot = "/srv/www";
    // The text begins with "/extra" but no slash follows, so the directory does not apply and the
    // normal root is used.
    prefixOnly.setURI("/extrafile", HTTPRequest::URI_ALL);
    EXPECT_EQ(prefixOnly.vdir, nullptr);
    EXPECT_STREQ(prefixOnly.filePath, "/srv/www/extrafile");

    HTTPRequest webdav(&response, nullptr);
    webdav.vhost = &host;
    webdav.documentRoot = "/srv/www";
    // The method has to be set before setURI(), because for WebDAV methods such as PUT a virtual
    // directory counts only if it allows WebDAV.
    webdav.methodIndex = HTTPRequest::METHOD_PUT;
    webdav.setURI("/extra/x", HTTPRequest::URI_ALL);  // no WebDAV there: mapping unchanged
    EXPECT_EQ(webdav.vdir, nullptr);
    EXPECT_TRUE(webdav.isWebDAV);
    // A second call on the same request maps anew, but originalUri keeps the URI of the first
    // call.
    webdav.setURI("/dav/x", HTTPRequest::URI_ALL);
    EXPECT_EQ(webdav.vdir, host.vdirs.get("/dav/"));
    EXPECT_STREQ(webdav.originalUri, "/extra/x");
}
