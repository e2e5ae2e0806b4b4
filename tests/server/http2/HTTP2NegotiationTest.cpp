/*
 * Table tests for the decisions taken before an HTTP/2 session starts: telling the client preface
 * from HTTP/1, choosing an ALPN protocol, recognising an h2c upgrade and decoding its settings
 * field. The functions are called directly with bytes or field values, without a connection. Rows
 * pair an input with the expected answer, and refusals stand next to accepted forms that differ
 * little from them.
 */
#include <gtest/gtest.h>

#include "server/http/http2/HTTP2Negotiation.h"

namespace {

using Preface = HTTP2Negotiation::Preface;

TEST(HTTP2NegotiationTest, PrefaceIsToldFromHTTP1ByItsFirstBytes) {
    struct Row {
        std::string bytes;
        Preface expected;
    };
    std::string preface(HTTP2Negotiation::CLIENT_PREFACE);
    // The preface is 24 bytes long, so 23 matching bytes are still undecided. HTTP/1 is settled at
    // the first byte that differs: "POST" shares only the P, and the last row matches for 18 bytes
    // before XX.
    std::vector<Row> rows = {
        {"", Preface::UNDECIDED},
        {"P", Preface::UNDECIDED},
        {preface.substr(0, 23), Preface::UNDECIDED},
        {preface, Preface::HTTP2},
        {preface + "\x00\x00\x00\x04", Preface::HTTP2},
        {"GET / HTTP/1.1\r\n", Preface::HTTP1},
        {"POST / HTTP/1.1\r\n", Preface::HTTP1},
        {"PRI * HTTP/1.1\r\n", Preface::HTTP1},
        {"PRI * HTTP/2.0\r\n\r\nXX", Preface::HTTP1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HTTP2Negotiation::detectPreface(row.bytes), row.expected) << row.bytes;
    }
}

TEST(HTTP2NegotiationTest, ALPNPrefersH2ThenHTTP11) {
    struct Row {
        const char* what;
        std::string offered;
        bool http2;
        std::optional<std::string> expected;
    };
    // A protocol name in the list is preceded by one length byte, so "h2" takes 3 bytes and
    // "http/1.1" takes 9, 12 together. The server's preference wins over the client's order. In
    // the last row the length says 9 but only 8 bytes follow, so the list is refused.
    std::vector<Row> rows = {
        {"browser order", std::string("\x02h2\x08http/1.1", 12), true, "h2"},
        {"client prefers http/1.1", std::string("\x08http/1.1\x02h2", 12), true, "h2"},
        {"http2 off", std::string("\x02h2\x08http/1.1", 12), false, "http/1.1"},
        {"only h2, http2 off", std::string("\x02h2", 3), false, std::nullopt},
        {"only http/1.1", std::string("\x08http/1.1", 9), true, "http/1.1"},
        {"nothing we speak", std::string("\x06spdy/3\x08http/1.0", 16), true, std::nullopt},
        {"empty list", "", true, std::nullopt},
        {"length past the end", std::string("\x09http/1.1", 9), true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto chosen = HTTP2Negotiation::selectALPN(reinterpret_cast<const unsigned char*>(row.offered.data()),
                                                   row.offered.size(), row.http2);
        ASSERT_EQ(chosen.has_value(), row.expected.has_value());
        // Both sides are known to be empty here, and dereferencing them below would be undefined.
        if (!chosen) continue;
        EXPECT_EQ(*chosen, *row.expected);
        // The answer points into the client's list, as the TLS library needs.
        EXPECT_GE(chosen->data(), row.offered.data());
        EXPECT_LE(chosen->data() + chosen->size(), row.offered.data() + row.offered.size());
    }
}

TEST(HTTP2NegotiationTest, H2cUpgradeNeedsAllThreeFields) {
    struct Row {
        const char* upgrade;
        const char* connection;
        size_t settingsFields;
        bool expected;
    };
    // Names are compared as whole list items and without regard to case, so "websocket, h2c"
    // matches and "h2cx" does not. The settings field must occur exactly once; 0 and 2 both refuse
    // the upgrade.
    std::vector<Row> rows = {
        {"h2c", "Upgrade, HTTP2-Settings", 1, true},
        {"H2C", "upgrade,http2-settings", 1, true},
        {"websocket, h2c", "keep-alive, Upgrade, HTTP2-Settings", 1, true},
        {"h2", "Upgrade, HTTP2-Settings", 1, false},
        {"h2c", "Upgrade", 1, false},
        {"h2c", "HTTP2-Settings", 1, false},
        {"h2c", "Upgrade, HTTP2-Settings", 0, false},
        {"h2c", "Upgrade, HTTP2-Settings", 2, false},
        {"", "", 1, false},
        {"h2cx", "Upgrade, HTTP2-Settings", 1, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HTTP2Negotiation::isH2cUpgrade(row.upgrade, row.connection, row.settingsFields), row.expected)
            << row.upgrade << " / " << row.connection << " / " << row.settingsFields;
    }
}

TEST(HTTP2NegotiationTest, SettingsHeaderIsBase64urlOfWholeEntries) {
    struct Row {
        std::string value;
        std::optional<std::string> expected;
    };
    // A settings entry is 6 bytes, or 8 characters: "AAMAAABk" is one entry and 16 characters are
    // two. "AAMAAA" decodes to 4 bytes, not a whole entry. The alphabet uses - and _, so + and the
    // padding sign are refused. The 2000 characters would make 250 whole entries, so that row is
    // refused for its length. Expected bytes are given with a count because they contain zeros.
    std::vector<Row> rows = {
        {"", std::string()},
        {"AAMAAABk", std::string("\x00\x03\x00\x00\x00\x64", 6)},
        {"AAMAAABkAAQAoAAA", std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x00\xa0\x00\x00", 12)},
        {"AAMAAABkAAT__-_-", std::string("\x00\x03\x00\x00\x00\x64\x00\x04\xff\xff\xef\xfe", 12)},
        {"AAMAAABk=", std::nullopt},
        {"AAMAAAB+", std::nullopt},
        {"AAMAAA", std::nullopt},
        {"AAMAAAB", std::nullopt},
        {"AAMA AABk", std::nullopt},
        {"!!!!!!!!", std::nullopt},
        {std::string(2000, 'A'), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HTTP2Negotiation::decodeSettingsHeader(row.value), row.expected) << row.value;
    }
}

}  // namespace
