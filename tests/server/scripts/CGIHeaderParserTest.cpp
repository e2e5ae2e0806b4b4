/*
 * Feeds CGI output to a CGIHeaderParser in chosen pieces and checks what reaches an HTTPResponse:
 * the status, the header lines and the body bytes left over. Tests of accepted output mostly go
 * through feed(), which runs one parser from the first byte to finish() and reads the status after
 * that. Tests that expect an HTTPHeaderException drive the parser themselves, so that they can
 * look at the response after the throw. In both cases headerOf() fetches the header lines for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPResponse.h"
#include "server/scripts/CGIHeaderParser.h"

namespace {

struct Parsed {
    unsigned status = 0;
    std::string body;
    bool complete = false;
};

// A header that is absent comes back as an empty string, so comparing with "" checks that nothing
// was stored. The text holds whole lines with their names, and repeated headers are joined by a
// newline.
std::string headerOf(HTTPResponse& response, const char* name)
{
    const YString* lines = response.getHeaderLines(name);
    return lines ? std::string(*lines) : std::string();
}

// Feeds output in pieces of the given sizes (the last size repeats).
Parsed feed(HTTPResponse& response, const std::string& output, unsigned long firstPiece, unsigned long piece)
{
    CGIHeaderParser parser(response);
    Parsed parsed;
    unsigned long offset = 0;
    unsigned long size = firstPiece;
    while (offset < output.size()) {
        unsigned long length = std::min<unsigned long>(size, output.size() - offset);
        const char* data = output.data() + offset;
        // parse() returns how many bytes of this piece belong to the head. Once the head is
        // complete the parser is no longer called, and used = 0 makes the whole piece body.
        unsigned long used = parser.isComplete() ? 0 : parser.parse(data, length);
        if (parser.isComplete())
            parsed.body.append(data + used, length - used);
        // The offset moves by the whole piece, not by used: a parser that is still incomplete must
        // have taken everything, because nothing is offered twice.
        offset += length;
        size = piece;
    }
    // Taken before finish(), so it tells whether the empty line itself was seen.
    parsed.complete = parser.isComplete();
    parser.finish();
    parsed.status = response.getStatusCode();
    return parsed;
}

}  // namespace

TEST(CGIHeaderParserTest, HeaderBlockSplitAtEveryByteGivesTheSameResponse)
{
    // Mixes CRLF and bare LF line ends, repeats a header, and has a value of 300 bytes that spans
    // many small pieces. The CRLF inside the body must come through untouched.
    const std::string output =
        "Status: 404 Not Here\r\n"
        "Content-Type: text/plain\r\n"
        "Set-Cookie: a=1\n"
        "X-Long: " + std::string(300, 'v') + "\r\n"
        "Set-Cookie: b=2\r\n"
        "\r\n"
        "body\r\nmore";
    // The last cut hands over the whole output at once. With a piece of 4096 the rest follows in
    // one go, with 1 it follows byte by byte.
    for (unsigned long cut = 1; cut <= output.size(); ++cut) {
        for (unsigned long piece : {1ul, 7ul, 4096ul}) {
            HTTPResponse response(nullptr, nullptr);
            Parsed parsed = feed(response, output, cut, piece);
            ASSERT_TRUE(parsed.complete) << "cut " << cut << " piece " << piece;
            EXPECT_EQ(404u, parsed.status);
            EXPECT_EQ("body\r\nmore", parsed.body) << "cut " << cut;
            EXPECT_EQ("Content-Type: text/plain", headerOf(response, "Content-Type"));
            EXPECT_EQ("Set-Cookie: a=1\nSet-Cookie: b=2", headerOf(response, "Set-Cookie"));
            EXPECT_EQ("X-Long: " + std::string(300, 'v'), headerOf(response, "X-Long"));
            // The Status line is turned into the status code and must not appear as a header as
            // well.
            EXPECT_EQ("", headerOf(response, "Status"));
        }
    }
}

TEST(CGIHeaderParserTest, StatusRules)
{
    struct Case {
        const char* output;
        unsigned statusBefore;
        unsigned statusAfter;
        const char* statusHeader;  // what reaches the response as a header line
    } cases[] = {
        {"Status: 404 Not Found\n\n", 200, 404, ""},
        {"status:   302\r\n\r\n", 200, 302, ""},
        {"Status: 404\nStatus: 500\n\n", 200, 404, "Status: 500"},  // a second Status line is a header
        {"Status: 404\n\n", 403, 403, ""},                           // only while the status is 200
        {"Content-Type: text/plain\n\n", 200, 200, ""},
    };
    for (const Case& c : cases) {
        HTTPResponse response(nullptr, nullptr);
        // Set before parsing, since the parser looks at the status the response already has. In
        // the 403 row the line changes nothing, yet it is not passed on as a header either.
        response.setStatus(c.statusBefore);
        Parsed parsed = feed(response, c.output, 4096, 4096);
        EXPECT_TRUE(parsed.complete) << c.output;
        EXPECT_EQ(c.statusAfter, parsed.status) << c.output;
        EXPECT_EQ(c.statusHeader, headerOf(response, "Status")) << c.output;
    }
}

TEST(CGIHeaderParserTest, EmptyLineEndsTheBlockWithLfOrCrLf)
{
    for (const char* output : {"A: 1\n\nrest", "A: 1\r\n\r\nrest", "A: 1\n\r\nrest"}) {
        HTTPResponse response(nullptr, nullptr);
        // Pieces of 2 and then 3 bytes split the line ends: the CRLF case arrives as "A:", " 1\r",
        // "\n\r\n", "res", "t", so a CR and its LF come in different calls.
        Parsed parsed = feed(response, output, 2, 3);
        EXPECT_TRUE(parsed.complete) << output;
        EXPECT_EQ("rest", parsed.body) << output;
        EXPECT_EQ("A: 1", headerOf(response, "A"));
    }
}

TEST(CGIHeaderParserTest, AnOpenLineAtTheEndIsDropped)
{
    HTTPResponse response(nullptr, nullptr);
    // "B: 2" has no line end, so finish() cannot know whether it is whole. Only the line that was
    // closed is kept.
    Parsed parsed = feed(response, "A: 1\nB: 2", 4096, 4096);
    EXPECT_FALSE(parsed.complete);
    EXPECT_EQ("A: 1", headerOf(response, "A"));
    EXPECT_EQ("", headerOf(response, "B"));
}

TEST(CGIHeaderParserTest, HeaderBlockAbove64KiBIsABadGatewayAndLeavesNoHeaders)
{
    HTTPResponse response(nullptr, nullptr);
    CGIHeaderParser parser(response);
    // Each line is 1011 bytes, so 80 of them make 80880 bytes, well past 65536.
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\n";
    bool thrown = false;
    try {
        const char* head = "Status: 302\nSet-Cookie: s=1\n";
        parser.parse(head, strlen(head));
        for (int i = 0; i < 80; ++i)
            parser.parse(line.data(), line.size());
    } catch (const HTTPHeaderException& e) {
        thrown = true;
        EXPECT_EQ(502u, e.getStatus().getCode());
    }
    EXPECT_TRUE(thrown);
    // The 302 and the cookie were parsed before the limit was hit. Neither may show in the
    // response, which has to be free for the 502.
    EXPECT_EQ(200u, response.getStatusCode());
    EXPECT_EQ("", headerOf(response, "Set-Cookie"));
    EXPECT_EQ("", headerOf(response, "X-Filler"));

    // Just below the bound is fine.
    HTTPResponse fits(nullptr, nullptr);
    CGIHeaderParser ok(fits);
    std::string block;
    // Stops while one byte is still free for the closing newline, so the finished block stays
    // below MAX_HEADER_SIZE.
    while (block.size() + line.size() < CGIHeaderParser::MAX_HEADER_SIZE - 1)
        block += line;
    block += "\n";
    EXPECT_EQ(block.size(), ok.parse(block.data(), block.size()));
    EXPECT_TRUE(ok.isComplete());
}

TEST(CGIHeaderParserTest, StatusOutsideTheFinalRangeIsABadGatewayAndLeavesNoHeaders)
{
    // Interim codes, numbers just outside the range at both ends, and values without a number are
    // refused alike.
    for (const char* status : {"100 Continue", "101 Switching Protocols", "99", "600", "0", "abc", ""}) {
        HTTPResponse response(nullptr, nullptr);
        CGIHeaderParser parser(response);
        // One header stands before the bad status and one after it, so the checks cover lines
        // already parsed as well as lines still to come.
        std::string head = std::string("Set-Cookie: s=1\nStatus: ") + status + "\nLocation: /x\n\nbody";
        bool thrown = false;
        try {
            parser.parse(head.data(), head.size());
        } catch (const HTTPHeaderException& e) {
            thrown = true;
            EXPECT_EQ(502u, e.getStatus().getCode());
        }
        EXPECT_TRUE(thrown) << status;
        EXPECT_EQ(200u, response.getStatusCode()) << status;
        EXPECT_EQ("", headerOf(response, "Set-Cookie")) << status;
        EXPECT_EQ("", headerOf(response, "Location")) << status;
    }
    // A longer name that merely begins with "Status" sets no interim status either.
    HTTPResponse other(nullptr, nullptr);
    // Were the name matched by its beginning alone, 101 would be taken as a status and refused.
    EXPECT_EQ(200u, feed(other, "Status-Note: 101\n\n", 4096, 4096).status);
    for (unsigned code : {200u, 599u}) {
        HTTPResponse response(nullptr, nullptr);
        Parsed parsed = feed(response, "Status: " + std::to_string(code) + "\n\n", 4096, 4096);
        EXPECT_EQ(code, parsed.status);
    }
}
