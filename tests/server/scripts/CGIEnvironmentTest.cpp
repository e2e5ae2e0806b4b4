/*
 * Builds a CGIEnvironment from a prepared request and checks the variables a script would receive.
 * The class renders them twice, as a block of NUL-terminated entries and as FastCGI name-value
 * pairs. Two decoders turn both forms into the same ordered list, so a single expected list can be
 * compared with either. The fixture fills in the request, and tests change its fields before they
 * construct the environment.
 */
#include "server/runtime/Product.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server/http/HTTPRequest.h"
#include "server/scripts/CGIEnvironment.h"
#include "server/scripts/FCGIRecord.h"

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Splits the environment block at its NUL bytes. For "A=1\0B=2\0\0", 9 bytes long, entries start
// at 0 and 4; the next position, 8, is the closing NUL at end - 1, where the loop stops instead of
// adding an empty variable.
Variables fromBlock(const CGIEnvironment& environment)
{
    Variables variables;
    const char* block = environment.getEnvironmentBlock();
    const char* end = block + environment.getEnvironmentBlockLength();
    EXPECT_EQ('\0', end[-1]);
    EXPECT_EQ('\0', end[-2]) << "the block ends in two NUL bytes";
    for (const char* entry = block; entry < end - 1; entry += strlen(entry) + 1) {
        std::string text(entry);
        // Only the first equals sign separates name and value, so QUERY_STRING keeps the ones
        // inside "a=1&b=2".
        size_t equals = text.find('=');
        variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

// Decodes the pairs independently of the code that wrote them, taking just the total size from
// pairSizeAt. CONTENT_LENGTH with value "11" takes 1 byte for the name length 14, 4 for the value
// length, then 14 + 2 bytes of text: 21 in all.
Variables fromParameters(const CGIEnvironment& environment)
{
    Variables variables;
    const YString& params = environment.getParameters();
    const unsigned char* p = params.getBuf();
    unsigned long left = params.length();
    while (left > 0) {
        unsigned long size = FCGIRecord::pairSizeAt(p, left);
        EXPECT_GT(size, 0u);
        // The expectation above only records a failure and carries on; without this break a size
        // of 0 would loop forever.
        if (size == 0)
            break;
        // A first byte below 128 is the name length itself. With the top bit set, the length fills
        // four bytes, high byte first, and that bit is masked out.
        unsigned long nameLength = p[0] < 128 ? p[0] : 0;
        unsigned long at = p[0] < 128 ? 1 : 4;
        if (p[0] >= 128)
            nameLength = ((p[0] & 0x7Fu) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        // FastCGI would allow one byte for a short value, but this encoder is expected to use four
        // for every value, and the decoding below relies on it.
        EXPECT_TRUE(p[at] & 0x80) << "value length in the four-byte form";
        unsigned long valueLength = ((p[at] & 0x7Fu) << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
        at += 4;
        variables.emplace_back(std::string(reinterpret_cast<const char*>(p + at), nameLength),
                               std::string(reinterpret_cast<const char*>(p + at + nameLength), valueLength));
        p += size;
        left -= size;
    }
    return variables;
}

// The test framework creates a new fixture for each test, so changes to the request do not carry
// over.
class CGIEnvironmentTest : public ::testing::Test {
protected:
    CGIEnvironmentTest() : request(nullptr, nullptr)
    {
        request.contentLength = 11;
        request.contentType = "application/x-www-form-urlencoded";
        request.documentRoot = "/srv/www";
        request.pathInfo = "/extra/path";
        request.queryString = "a=1&b=2";
        request.remoteAddr = "127.0.0.1";
        request.remotePort = "50000";
        request.method = "POST";
        request.uri = "/x/info.php/extra/path?a=1&b=2";
        request.filePath = "/srv/www/x/info.php";
        request.scriptName = "/x/info.php";
        request.scriptExtension = ".php";
        request.serverAddr = "127.0.0.1";
        request.serverPort = "8080";
        request.serverName = "localhost";
        request.protocol = "HTTP/1.1";
        request.headers.put("HOST", "localhost:8080");
        request.headers.put("X-CUSTOM-THING", "yes");
        // As HTTP_PROXY this header would be taken by many HTTP client libraries for their proxy
        // setting. The expected list has no such entry, so the header must be left out.
        request.headers.put("PROXY", "http://evil.example/");
        request.headers.put("CONTENT-TYPE", "application/x-www-form-urlencoded");
    }

    HTTPRequest request;
};

}  // namespace

TEST_F(CGIEnvironmentTest, BothRenderingsHoldTheFixedVariablesInOrderThenTheHeaders)
{
    CGIEnvironment environment(request, false);
    // A list, not a map, because order and repetition count: SCRIPT_NAME and SCRIPT_FILENAME occur
    // twice. PATH_TRANSLATED joins the script's directory, "/srv/www/x", with the path info
    // "/extra/path". The content type appears under its own name and again among the headers,
    // which follow in the order they were put.
    const Variables expected = {
        {"CONTENT_LENGTH", "11"},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
        {"DOCUMENT_ROOT", "/srv/www"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"PATH_INFO", "/extra/path"},
        {"PATH_TRANSLATED", "/srv/www/x/extra/path"},
        {"QUERY_STRING", "a=1&b=2"},
        {"REMOTE_IDENT", ""},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "50000"},
        {"REMOTE_HOST", ""},
        {"REMOTE_USER", ""},
        {"REQUEST_METHOD", "POST"},
        {"REQUEST_URI", "/x/info.php/extra/path?a=1&b=2"},
        {"SCRIPT_FILENAME", "/srv/www/x/info.php"},
        {"SCRIPT_NAME", "/x/info.php"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_PORT", "8080"},
        {"SERVER_NAME", "localhost"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTPS", ""},
        {"SERVER_SIGNATURE", ""},
        {"SERVER_SOFTWARE", Product::FULL},
        {"SERVER_ADMIN", "admin@localhost"},
        {"PHP_SELF", "/x/info.php"},
        {"SCRIPT_NAME", "/x/info.php"},
        {"SCRIPT_FILENAME", "/srv/www/x/info.php"},
        {"FCGI_DATA_LENGTH", "11"},
        {"HTTP_HOST", "localhost:8080"},
        {"HTTP_X_CUSTOM_THING", "yes"},
        {"HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded"},
    };
    EXPECT_EQ(expected, fromBlock(environment));
    EXPECT_EQ(expected, fromParameters(environment));
}

TEST_F(CGIEnvironmentTest, RewrittenRequestsShowTheOriginalUriAndTlsShowsHttpsOn)
{
    request.originalUri = "/pretty/url";
    request.rewritten = 5;
    request.isSSL = true;
    request.scriptExtension = "";
    CGIEnvironment environment(request, false);
    Variables variables = fromBlock(environment);
    // Returns the first match, and a marker text when there is none, so that an empty variable and
    // an absent one can be told apart.
    auto value = [&](const char* name) {
        for (auto& v : variables)
            if (v.first == name)
                return v.second;
        return std::string("<missing>");
    };
    EXPECT_EQ("/pretty/url", value("REQUEST_URI"));
    EXPECT_EQ("On", value("HTTPS"));
    EXPECT_EQ("", value("PATH_TRANSLATED"));
}

TEST_F(CGIEnvironmentTest, LongQueryStringsAndHeadersAreNeverCut)
{
    // Neither length fits in one byte: 4000 is 0x0FA0, written as 80 00 0F A0 with the top bit
    // marking the long form.
    std::string query(4000, 'q');
    std::string cookie(3000, 'c');
    request.queryString = query.c_str();
    request.headers.put("COOKIE", cookie.c_str());
    CGIEnvironment environment(request, false);
    Variables parameters = fromParameters(environment);
    ASSERT_EQ(fromBlock(environment), parameters);
    // QUERY_STRING is the seventh fixed variable, hence index 6; the cookie was put last, so it
    // closes the list.
    EXPECT_EQ(std::make_pair(std::string("QUERY_STRING"), query), parameters[6]);
    EXPECT_EQ(std::make_pair(std::string("HTTP_COOKIE"), cookie), parameters.back());
}

TEST_F(CGIEnvironmentTest, TheServerEnvironmentComesFirstForCgi)
{
    // The marker must be set before the environment is constructed, or the copy of the server's
    // variables could not contain it.
    setenv("CORVANE_TEST_MARKER", "present", 1);
    CGIEnvironment withServer(request, true);
    Variables variables = fromBlock(withServer);
    bool found = false;
    size_t markerAt = 0, contentLengthAt = 0;
    for (size_t i = 0; i < variables.size(); ++i) {
        if (variables[i].first == "CORVANE_TEST_MARKER") {
            found = true;
            markerAt = i;
        }
        if (variables[i].first == "CONTENT_LENGTH")
            contentLengthAt = i;
    }
    // This check is needed beside the order: a marker that was not found would leave markerAt at 0
    // and still pass the comparison.
    EXPECT_TRUE(found);
    EXPECT_LT(markerAt, contentLengthAt);
    CGIEnvironment withoutServer(request, false);
    EXPECT_EQ("CONTENT_LENGTH", fromBlock(withoutServer).front().first);
    unsetenv("CORVANE_TEST_MARKER");
}

// Header names are raised to upper case, get the prefix, and have each "-" turned into "_". The
// directory is the text before the last separator, slash or backslash, without the separator
// itself; a name without one gives an empty string.
TEST(CGIEnvironmentNames, HttpVariableNamesAndDirectories)
{
    EXPECT_STREQ("HTTP_ACCEPT_LANGUAGE", CGIEnvironment::httpVariableName("ACCEPT-LANGUAGE"));
    EXPECT_STREQ("HTTP_X_A_B", CGIEnvironment::httpVariableName("x-a-b"));
    EXPECT_STREQ("/srv/www", CGIEnvironment::directoryOf("/srv/www/a.php"));
    EXPECT_STREQ("C:\\www", CGIEnvironment::directoryOf("C:\\www\\a.php"));
    EXPECT_STREQ("", CGIEnvironment::directoryOf("a.php"));
}
