/*
 * Checks how HTTP2Gate::parseUpgrade recognises an HTTP/1.1 request that asks to continue as
 * HTTP/2, and what it makes of one. The first test varies the head to find what is refused, and
 * the second looks into an accepted result. Both build their heads around the same upgrade fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/http2/HTTP2Connection.h"

namespace {

// The text ends with its own line break, so one more "\r\n" closes the head; leaving that out
// gives the incomplete head in the last row.
const std::string UPGRADE_FIELDS = "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n";

TEST(HTTP2GateTest, UpgradeIsTakenOnlyFromABodylessHTTP11Head) {
    struct Row {
        const char* what;
        std::string head;
        bool upgrades;
    };
    // The refused rows depart from the plain GET in a body, the version, a missing field or the
    // syntax of the head. A Content-Length of 0 still counts as bodyless.
    std::vector<Row> rows = {
        {"plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n" + UPGRADE_FIELDS + "\r\n", true},
        {"empty body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + UPGRADE_FIELDS + "\r\n", true},
        {"a body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n" + UPGRADE_FIELDS + "\r\nabc", false},
        {"chunked body", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + UPGRADE_FIELDS + "\r\n",
         false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\n" + UPGRADE_FIELDS + "\r\n", false},
        {"no settings field", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n\r\n",
         false},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + UPGRADE_FIELDS + "\r\n", false},
        {"folded line", "GET / HTTP/1.1\r\nHost: x\r\n continued\r\n" + UPGRADE_FIELDS + "\r\n", false},
        {"blank in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n" + UPGRADE_FIELDS + "\r\n", false},
        {"head not complete", "GET / HTTP/1.1\r\nHost: x\r\n" + UPGRADE_FIELDS, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HTTP2Gate::parseUpgrade(row.head).has_value(), row.upgrades) << row.what;
    }
}

TEST(HTTP2GateTest, UpgradedRequestBecomesStreamOne) {
    std::string head = "GET /page?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept: text/html\r\nX-Two: a\r\nX-Two: b\r\n" +
                       UPGRADE_FIELDS + "\r\n";
    // The three extra bytes stand for whatever follows the head in the same read. headLength must
    // exclude them, so that the caller can pass them on to the HTTP/2 session.
    auto upgrade = HTTP2Gate::parseUpgrade(head + "PRI");
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->headLength, head.size());
    EXPECT_EQ(upgrade->settings, "AAMAAABkAAQAoAAAAAIAAAAA");
    EXPECT_EQ(upgrade->head.streamId, 1);
    EXPECT_EQ(upgrade->head.method, "GET");
    EXPECT_EQ(upgrade->head.path, "/page?q=1");
    // Host turns into the authority and is therefore absent from the header list below, as are the
    // three upgrade fields.
    EXPECT_EQ(upgrade->head.authority, "example.org");
    EXPECT_TRUE(upgrade->head.endStream);
    // Hop fields stay behind; the others keep their order, names lower case.
    HTTP2HeaderList expected = {{"accept", "text/html"}, {"x-two", "a"}, {"x-two", "b"}};
    EXPECT_EQ(upgrade->head.headers, expected);
}

}  // namespace
