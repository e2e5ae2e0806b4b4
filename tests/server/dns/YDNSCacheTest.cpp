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

namespace {

struct Record {
    const char* owner;  // dotted; "" for the root (OPT)
    uint16_t type;
    const char* target;  // CNAME target, else four address bytes follow
};

// An answer to "a.test." A: the records of the answer section, then
// `additional` of them in the additional section; owners written in full.
Bytes chainAnswer(std::initializer_list<Record> records, uint16_t additional = 0)
{
    Bytes m = {0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    uint8_t name[256];
    uint16_t count = 0;
    for (const Record& r : records) {
        unsigned n = *r.owner != 0 ? YDNSMessage::writeName(r.owner, name, sizeof name) : (name[0] = 0, 1u);
        m.insert(m.end(), name, name + n);
        m.insert(m.end(), {static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type), 0, 1, 0, 0, 1, 0});
        if (r.type == YDNSMessage::TYPE_CNAME) {
            n = YDNSMessage::writeName(r.target, name, sizeof name);
            m.insert(m.end(), {0, static_cast<uint8_t>(n)});
            m.insert(m.end(), name, name + n);
        } else {
            m.insert(m.end(), {0, 4, 10, 0, 0, 1});
        }
        ++count;
    }
    YDNSMessage::put16(m.data() + 6, static_cast<uint16_t>(count - additional));
    YDNSMessage::put16(m.data() + 10, additional);
    return m;
}

} // namespace

TEST(YDNSCache, OnlyRecordsOfTheQuestionAndItsCNAMEChainAreKept)
{
    struct Case {
        const char* what;
        Bytes message;
        bool kept;
    } cases[] = {
        {"the question's own record", chainAnswer({{"a.test", 1, nullptr}}), true},
        {"owner in another case", chainAnswer({{"A.Test", 1, nullptr}}), true},
        {"a CNAME chain", chainAnswer({{"a.test", 5, "b.test"}, {"b.test", 5, "c.test"}, {"c.test", 1, nullptr}}),
         true},
        {"an OPT record", chainAnswer({{"a.test", 1, nullptr}, {"", 41, nullptr}}, 1), true},
        {"a record for another name", chainAnswer({{"victim2.test", 1, nullptr}}), false},
        {"another name after the right one", chainAnswer({{"a.test", 1, nullptr}, {"victim2.test", 1, nullptr}}),
         false},
        {"another name in the additional section",
         chainAnswer({{"a.test", 1, nullptr}, {"victim2.test", 1, nullptr}}, 1), false},
        {"the target before its CNAME", chainAnswer({{"b.test", 1, nullptr}, {"a.test", 5, "b.test"}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(YDNSCache::ownersFollowQuestion(c.message.data(), static_cast<unsigned>(c.message.size()),
                                                  "a.test."),
                  c.kept)
            << c.what;
    }
    Bytes cut = chainAnswer({{"a.test", 5, "b.test"}});
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(YDNSCache::ownersFollowQuestion(cut.data(), static_cast<unsigned>(cut.size()), "a.test."));
}

TEST(YDNSCache, TTLsAreCappedButOPTFlagsAreLeftAlone)
{
    Bytes m = answer({{1, 0x7FFFFFFF}, {1, 30}, {41, 0x00008000}});
    ASSERT_TRUE(YDNSCache::capTTLs(m.data(), static_cast<unsigned>(m.size()), 86400));
    EXPECT_EQ(YDNSMessage::get32(m.data() + 24 + 6), 86400u);
    EXPECT_EQ(YDNSMessage::get32(m.data() + 24 + 16 + 6), 30u);
    EXPECT_EQ(YDNSMessage::get32(m.data() + 24 + 32 + 6), 0x00008000u);
}
