/*
 * Checks how a response collects its headers and what head it produces, without a network
 * connection. The fixture hands the response a null socket and a recording control object, so
 * stored lines are read back through getHeaderLines and the sent head is read from what
 * sendHeaders logs. Further tests cover range parsing, status texts, the decision to compress and
 * the three outcomes of an error document. Tables of cases are walked in a loop, and the failure
 * message names the row.
 */
#include "server/runtime/Product.h"
#include <gtest/gtest.h>

#include <string>

#include "server/http/ErrorPageException.h"
#include "server/http/HTTPResponse.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/ServerCFG.h"

namespace {

// Keeps the head that sendHeaders logs at the header level.
class HeadRecorder : public CorvaneControl {
public:
    void startServer() override {}
    void stopServer() override {}
    void onRestartSignal() override {}
    void onServerRunning() override {}
    void onServerStopped() override {}
    void logException(const YException&, const ConnectionInfo*) override {}
    // Texts are appended rather than replaced, so a head logged twice shows up twice in head and
    // fails an exact comparison.
    void log(const char* text, int level, const ConnectionInfo*) override
    {
        if (level == LOG_HEADERS) head += text;
    }
    void onCommand(int) override {}
    void onRequestFinished() override {}
    const ServerCFG& getSettings() override { return settings; }

    std::string head;
    ServerCFG settings;
};

class ResponseFixture : public ::testing::Test {
protected:
    ResponseFixture() : response(nullptr, &recorder) {}

    std::string lines(const char* name)
    {
        const YString* found = response.getHeaderLines(name);
        return found != nullptr ? std::string(static_cast<const char*>(*found)) : std::string("<none>");
    }

    // The recorder has to stay declared before the response: members are built in this order and
    // destroyed in reverse, so it exists for as long as the response points to it.
    HeadRecorder recorder;
    HTTPResponse response;
};

}  // namespace

TEST_F(ResponseFixture, HeaderOperations)
{
    response.setHeader("X-Test", "one");
    // The name is matched without regard to case, and the stored line takes the spelling of the
    // latest call.
    response.setHeader("x-test", "two");
    EXPECT_EQ(lines("X-TEST"), "x-test: two");
    response.setHeaderIfAbsent("X-Test", "three");
    EXPECT_EQ(lines("X-TEST"), "x-test: two");
    // addHeader keeps the line that is there and joins the new one with a bare line feed under the
    // same key; each line keeps its own spelling of the name.
    response.addHeader("X-Test", "four");
    EXPECT_EQ(lines("X-TEST"), "x-test: two\nX-Test: four");

    response.appendHeader("Vary", "Accept", true);  // absent: like setHeader
    EXPECT_EQ(lines("VARY"), "Vary: Accept");
    response.appendHeader("Vary", "Cookie", false);
    EXPECT_EQ(lines("VARY"), "Vary: Accept, Cookie");
    // With true, a value already in the list is taken out before it is appended, so "Accept,
    // Cookie" becomes "Cookie, Accept" and not "Accept, Cookie, Accept".
    response.appendHeader("Vary", "Accept", true);
    EXPECT_EQ(lines("VARY"), "Vary: Cookie, Accept");

    response.addHeaderLine("Set-Cookie: a=1");
    response.addHeaderLine("Set-Cookie: b=2");
    EXPECT_EQ(lines("SET-COOKIE"), "Set-Cookie: a=1\nSet-Cookie: b=2");
    // Unlike Set-Cookie, a second Location replaces the first. The first line also shows that no
    // blank is needed after the colon.
    response.addHeaderLine("Location:/elsewhere");
    response.addHeaderLine("Location: /there");
    EXPECT_EQ(lines("LOCATION"), "Location: /there");
    response.addHeaderLine("no colon");
    EXPECT_FALSE(response.hasHeader("no colon"));
    response.unsetHeader("Location");
    EXPECT_FALSE(response.hasHeader("Location"));

    // The carriage return and the line feed each become a blank, hence the two blanks in the
    // result. Otherwise the value would start a header line of its own.
    response.setHeader("X-Split", "a\r\nInjected: yes");
    EXPECT_EQ(lines("X-SPLIT"), "X-Split: a  Injected: yes");
}

TEST_F(ResponseFixture, ScriptHeaderLinesOfOneName)
{
    response.setHeader("Content-Type", "text/html");  // the server's default before the script runs
    response.setHeader("X-Server", "set by the server");
    const char* script[] = {"Content-Type: text/plain", "Content-Type: text/css", "X-Server: from the script",
                            "Link: </a>", "Link: </b>", "Vary: Accept", "Vary: Cookie", "Content-Length: 5",
                            "Content-Length: 6"};
    // Three rules meet in this loop. A script's line replaces what the server set under that name,
    // repeated Link and Vary lines pile up, and Content-Type and Content-Length keep just the last
    // line even when both came from the script.
    for (const char* line : script) response.addHeaderLine(line);
    EXPECT_EQ(lines("CONTENT-TYPE"), "Content-Type: text/css");
    EXPECT_EQ(lines("X-SERVER"), "X-Server: from the script");
    EXPECT_EQ(lines("LINK"), "Link: </a>\nLink: </b>");
    EXPECT_EQ(lines("VARY"), "Vary: Accept\nVary: Cookie");
    EXPECT_EQ(lines("CONTENT-LENGTH"), "Content-Length: 6");
    // The second argument true asks for replacement, so the single new line takes the place of
    // both earlier Link lines.
    response.addHeaderLine("Link: </c>", true);
    EXPECT_EQ(lines("LINK"), "Link: </c>");

    // X-Server disappears altogether: the script's line had overwritten the server's value, and
    // that value does not come back.
    response.discardScriptOutput();
    EXPECT_FALSE(response.hasHeader("Link"));
    EXPECT_FALSE(response.hasHeader("X-Server"));
}

TEST_F(ResponseFixture, ScriptHeaderLinesNeedAValidName)
{
    // A line without a usable name is dropped (":" and "f:\n:" from a
    // script were found by the fuzzer); blanks around a name are not passed
    // on, since a line starting with one continues the line before it.
    struct Case {
        const char* line;
        const char* name;      // the name it is stored under, or "" when dropped
        const char* expected;  // the stored line
    } cases[] = {
        {":", "", ""},
        {": value", "", ""},
        {"Bad Name: x", "", ""},
        {"Na(me): x", "", ""},
        {"\tX-Tab: x", "X-TAB", "X-Tab: x"},
        {" X-Lead: x", "X-LEAD", "X-Lead: x"},
        {"X-Trail : x", "X-TRAIL", "X-Trail: x"},
        {"X-Ok:x", "X-OK", "X-Ok:x"},
        {"X-Symbols!#$%&'*+-.^_`|~: y", "X-SYMBOLS!#$%&'*+-.^_`|~", "X-Symbols!#$%&'*+-.^_`|~: y"},
    };
    for (const Case& c : cases) {
        // A new response for each row keeps a line stored by one row from satisfying the check of
        // another.
        HTTPResponse fresh(nullptr, &recorder);
        fresh.addHeaderLine(c.line);
        // A dropped line leaves nothing to look up, so the names it might have been stored under
        // are tried. A new dropped row with a different name needs its own check here.
        if (*c.name == 0) {
            EXPECT_EQ(fresh.getHeaderLines(""), nullptr) << c.line;
            EXPECT_EQ(fresh.getHeaderLines("BAD NAME"), nullptr) << c.line;
            EXPECT_EQ(fresh.getHeaderLines("NA(ME)"), nullptr) << c.line;
        } else {
            const YString* stored = fresh.getHeaderLines(c.name);
            ASSERT_NE(stored, nullptr) << c.line;
            EXPECT_STREQ(*stored, c.expected) << c.line;
        }
    }
}

TEST(ByteRangeParse, FormsAndRefusals)
{
    const struct {
        const char* value;
        ByteRange::Kind kind;
        // The kind decides which numbers count: FROM_TO uses first and last, FROM uses first,
        // SUFFIX uses suffix. The others are expected to stay 0.
        uint64_t first, last, suffix;
    } cases[] = {
        {"bytes=0-0", ByteRange::FROM_TO, 0, 0, 0},
        {"bytes=100-199", ByteRange::FROM_TO, 100, 199, 0},
        {"Bytes = 7 - 9 ", ByteRange::FROM_TO, 7, 9, 0},
        {"bytes=100-", ByteRange::FROM, 100, 0, 0},
        {"bytes=-100", ByteRange::SUFFIX, 0, 0, 100},
        {"bytes=-0", ByteRange::SUFFIX, 0, 0, 0},
        {"bytes=a-b", ByteRange::NONE, 0, 0, 0},
        {"bytes=", ByteRange::NONE, 0, 0, 0},
        {"bytes=-", ByteRange::NONE, 0, 0, 0},
        {"bytes=5-4", ByteRange::NONE, 0, 0, 0},
        {"bytes=0-1,3-4", ByteRange::NONE, 0, 0, 0},
        {"items=0-1", ByteRange::NONE, 0, 0, 0},
        {"bytes=99999999999999999999-", ByteRange::NONE, 0, 0, 0},
        {"", ByteRange::NONE, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Refused forms come back as NONE and not as an exception. The value of twenty nines is
        // above the largest 64-bit number, about 1.8e19, and must be refused rather than wrap to a
        // small offset.
        ByteRange range = ByteRange::parse(c.value);
        EXPECT_EQ(range.kind, c.kind) << c.value;
        // The numbers are compared when the kind is right and not NONE, so a wrong kind is
        // reported once and the zeros in the NONE rows are mere fillers.
        if (range.kind == c.kind && c.kind != ByteRange::NONE) {
            EXPECT_EQ(range.first, c.first) << c.value;
            EXPECT_EQ(range.last, c.last) << c.value;
            EXPECT_EQ(range.suffix, c.suffix) << c.value;
        }
    }
}

TEST_F(ResponseFixture, ConnectionModeFromHeaders)
{
    // Unset is a state apart from close; setting the Connection header moves the mode along with
    // the stored line.
    EXPECT_EQ(response.getConnectionMode(), HTTPResponse::CONNECTION_UNSET);
    response.setHeader("Connection", "keep-alive");
    EXPECT_TRUE(response.keepAlive());
    response.setHeader("Connection", "close");
    EXPECT_EQ(response.getConnectionMode(), HTTPResponse::CONNECTION_CLOSE);
    response.setHeader("Connection", "keep-alive");
    // Turning keep-alive off also removes the stored line, which would otherwise still promise
    // keep-alive in the head.
    response.setKeepAlive(false);
    EXPECT_FALSE(response.hasHeader("Connection"));
}

TEST_F(ResponseFixture, StatusTable)
{
    response.setStatus(404u);
    EXPECT_STREQ(response.getStatusText(), "Not Found");
    // A number outside the table is kept as it is and gets the fallback text, while isSuccess
    // still accepts it: 299 counts as a success without having a known text.
    response.setStatus(299u);
    EXPECT_EQ(response.getStatusCode(), 299u);
    EXPECT_STREQ(response.getStatusText(), "Unknown status");
    EXPECT_TRUE(response.isSuccess());
    // The lookup by number does not find 207, although the constant for it carries its own text.
    response.setStatus(207u);
    EXPECT_STREQ(response.getStatusText(), "Unknown status");
    EXPECT_STREQ(HTTPStatus::MULTI_STATUS.getText(), "Multi-Status");
    response.setStatus(416u);
    EXPECT_STREQ(response.getStatusText(), "Range Not Satisfiable");
    response.setStatus(HTTPStatus::REQUEST_URI_TOO_LONG);
    EXPECT_FALSE(response.isSuccess());
}

TEST_F(ResponseFixture, HeadWithoutConnectionModeSaysClose)
{
    response.setStatus(299u);
    response.setHeader("Content-Length", "0");
    response.sendHeaders();
    // The second call must add nothing; the recorder would otherwise hold the head twice and the
    // comparison below would fail.
    response.sendHeaders();
    // The logged text stops after the last header line, without the empty line that ends a head on
    // the wire.
    EXPECT_EQ(recorder.head,
              "HTTP/1.1 299 Unknown status\r\n"
              "Server: Corvane with PHP " PHP_VERSION " V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)\r\n"
              "Content-Length: 0\r\nConnection: close\r\n");
    EXPECT_TRUE(response.isHeadersSent());
}

TEST_F(ResponseFixture, KeepAliveWithoutLengthIsChunked)
{
    // On a connection that stays open the client cannot take its closing as the end of the body,
    // so a missing length has to be made up for by chunks.
    response.setHeader("Connection", "keep-alive");
    response.sendHeaders();
    EXPECT_TRUE(response.isChunked());
    EXPECT_NE(recorder.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(recorder.head.find("Connection: close"), std::string::npos);
}

TEST_F(ResponseFixture, KeepAliveWithLengthZeroIsNotChunked)
{
    response.setHeader("Connection", "keep-alive");
    // A length of 0 is still a known length and must not be treated like a missing one.
    response.setHeader("Content-Length", "0");
    response.sendHeaders();
    EXPECT_FALSE(response.isChunked());
    EXPECT_EQ(recorder.head.find("Transfer-Encoding"), std::string::npos);
}

TEST(HTTPResponseCompression, ThresholdAndExclusions)
{
    // All four conditions must hold: deflate is allowed, the client lists it in any case, the type
    // is a compressible one and the length reaches 32768. The first two rows sit on both sides of
    // that limit, and the later ones break one condition each.
    const struct {
        const char* encoding;
        const char* accept;
        const char* type;
        const char* length;
        bool deflates;
    } cases[] = {
        {"deflate", "gzip, deflate", "text/html", "32768", true},
        {"deflate", "gzip, deflate", "text/html", "32767", false},
        {"deflate", "gzip, DEFLATE", "application/json", "100000", true},
        {"deflate", "gzip, deflate", "image/png", "100000", false},
        {"deflate", "gzip", "text/html", "100000", false},
        {"", "deflate", "text/html", "100000", false},
        {"gzip", "deflate", "text/html", "100000", false},
    };
    for (const auto& c : cases) {
        HeadRecorder recorder;
        HTTPResponse response(nullptr, &recorder);
        response.allowCompression(c.encoding);
        response.acceptEncoding(c.accept);
        response.setHeader("Content-Type", c.type);
        response.setHeader("Content-Length", c.length);
        EXPECT_EQ(response.isDeflating(), c.deflates) << c.type << " " << c.length << " " << c.accept;
        // The length given was that of the uncompressed text, so it has to go once the body is
        // deflated; the head then announces chunks, even though no Connection header was set.
        EXPECT_EQ(response.hasHeader("Content-Length"), !c.deflates) << c.length;
        if (c.deflates) {
            response.sendHeaders();
            EXPECT_NE(recorder.head.find("Content-Encoding: deflate\r\n"), std::string::npos);
            EXPECT_NE(recorder.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        }
    }
}

TEST(HTTPResponseErrors, ErrorDocumentsRedirectRestartOrText)
{
    HeadRecorder recorder;
    HTTPResponse local(nullptr, &recorder);
    // An entry that is a local path makes sendError throw, so that the caller can start over with
    // that path while the status stays 404.
    local.getErrorDocuments().put(404, "/errors/404.html");
    try {
        local.sendError(HTTPStatus::NOT_FOUND, "/missing", true);
        FAIL() << "no restart";
    } catch (const ErrorPageException& e) {
        EXPECT_STREQ(e.getLocalPath(), "/errors/404.html");
        EXPECT_EQ(e.getCode(), 404u);
    }
    EXPECT_EQ(local.getStatusCode(), 404u);
    // Error documents are switched off before the restart, so a failure while serving the error
    // page cannot lead to another restart.
    EXPECT_FALSE(local.isErrorDocumentsEnabled());

    HTTPResponse external(nullptr, &recorder);
    // An entry with a scheme, recognised in upper case too, becomes a redirect: the status changes
    // from 403 to 302 and the address is passed on with its spelling unchanged.
    external.getErrorDocuments().put(403, "HTTPS://example.test/denied");
    external.sendError(HTTPStatus::FORBIDDEN, "/secret", true);
    EXPECT_EQ(external.getStatusCode(), 302u);
    EXPECT_NE(recorder.head.find("Location: HTTPS://example.test/denied\r\n"), std::string::npos);
}
