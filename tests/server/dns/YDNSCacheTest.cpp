#include <gtest/gtest.h>

#include <vector>

#include "server/dns/YDNSCache.h"
#include "server/dns/YDNSForwarder.h"
#include "server/dns/YDNSMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An answer to "a.test." with the given records (type, TTL), each with four
// data bytes and a pointer owner.
Bytes answer(std::initializer_list<std::pair<uint16_t, uint32_t>> records, uint16_t authority = 0)
{
    Bytes m = {0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    uint16_t count = 0;
    for (const auto& [type, ttl] : records) {
        m.insert(m.end(), {0xC0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1,
                           static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                           static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4, 10, 0, 0, 1});
        ++count;
    }
    YDNSMessage::put16(m.data() + 6, static_cast<uint16_t>(count - authority));
    YDNSMessage::put16(m.data() + 8, authority);
    return m;
}

} // namespace

TEST(YDNSCache, InspectFindsTheLastTypeAndTheSmallestTTL)
{
    uint16_t type = 0;
    uint32_t ttl = 0;
    Bytes m = answer({{5, 300}, {1, 60}});
    ASSERT_TRUE(YDNSCache::inspect(m.data(), static_cast<unsigned>(m.size()), type, ttl));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(ttl, 60u);

    // A name-server record in the authority section comes last.
    m = answer({{1, 60}, {2, 900}}, 1);
    ASSERT_TRUE(YDNSCache::inspect(m.data(), static_cast<unsigned>(m.size()), type, ttl));
    EXPECT_EQ(type, 2);

    m = answer({{1, 60}});
    m.pop_back();  // the record runs past the end
    EXPECT_FALSE(YDNSCache::inspect(m.data(), static_cast<unsigned>(m.size()), type, ttl));
}

TEST(YDNSCache, AgeLowersEveryTTLButNotBelowZero)
{
    Bytes m = answer({{1, 100}, {1, 5}});
    ASSERT_TRUE(YDNSCache::ageTTLs(m.data(), static_cast<unsigned>(m.size()), 10));
    uint16_t type = 0;
    uint32_t ttl = 0;
    ASSERT_TRUE(YDNSCache::inspect(m.data(), static_cast<unsigned>(m.size()), type, ttl));
    EXPECT_EQ(ttl, 0u);
    EXPECT_EQ(YDNSMessage::get32(m.data() + 24 + 6), 90u);
}

TEST(YDNSCache, StoreFindRemoveAndTypesOutOfRange)
{
    YDNSCache cache;
    _SDNSCache entry;
    entry.answer = "x";
    entry.ttl = 60;
    cache.store("a.test.", entry, 1);
    cache.store("a.test.", entry, 30);
    _SDNSCache found;
    EXPECT_TRUE(cache.find("a.test.", 1, found));
    EXPECT_EQ(found.ttl, 60u);
    EXPECT_FALSE(cache.find("a.test.", 28, found));
    EXPECT_FALSE(cache.find("a.test.", 30, found));
    cache.remove("a.test.", 1);
    EXPECT_FALSE(cache.find("a.test.", 1, found));
}

TEST(YDNSForwarder, TargetsWithAndWithoutPort)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"192.0.2.1", true, "192.0.2.1", 53},
        {"192.0.2.1:5353", true, "192.0.2.1", 5353},
        {" ns.example.test:54 ", true, "ns.example.test", 54},
        {"::1", true, "::1", 53},
        {"[::1]:5353", true, "::1", 5353},
        {"[::1]", true, "::1", 53},
        {"192.0.2.1:", false, "", 0},
        {"192.0.2.1:0", false, "", 0},
        {"192.0.2.1:70000", false, "", 0},
        {"192.0.2.1:x", false, "", 0},
        {":53", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        YString host;
        int port = 0;
        ASSERT_EQ(YDNSForwarder::parseTarget(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}
