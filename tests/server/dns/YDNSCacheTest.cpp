/*
 * Checks the DNS cache and the forwarder on messages assembled byte by byte. The helpers build
 * answers with chosen types, TTLs, owners and sections, and the tests pass them to the functions
 * that decide whether an answer may be cached, for how long, and how its TTLs are changed. The
 * forwarder tests cover the parsing of target addresses and the matching of an answer to its
 * query. Many checks read fixed offsets, so the layout made by the helpers and the numbers in the
 * tests belong together.
 */
#include <gtest/gtest.h>

#include <cstring>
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
    // The header takes 12 bytes and the question 12 more: eight for the name, two each for type
    // and class. The first record therefore starts at offset 24.
    Bytes m = {0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    uint16_t count = 0;
    for (const auto& [type, ttl] : records) {
        // The owner is a compression pointer to offset 12, the name in the question. A record is
        // 16 bytes long with its TTL at offset 6, so the TTL of record i lies at 24 + 16 * i + 6.
        m.insert(m.end(), {0xC0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1,
                           static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                           static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4, 10, 0, 0, 1});
        ++count;
    }
    // Records are written one after another, and the counts alone assign them to sections: the
    // last `authority` of them belong to the authority section.
    YDNSMessage::put16(m.data() + 6, static_cast<uint16_t>(count - authority));
    YDNSMessage::put16(m.data() + 8, authority);
    return m;
}

} // namespace

TEST(YDNSCache, InspectFindsTheLastTypeAndTheSmallestTTL)
{
    uint16_t type = 0;
    uint32_t ttl = 0;
    // The two results may come from different records: the type is that of the last one, and the
    // TTL is the minimum, here 60 out of 300 and 60.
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
    // Ten seconds turn 100 into 90 and 5 into 0. The TTL is unsigned, so a plain subtraction would
    // wrap 5 round to a huge lifetime.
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
    // Storing under type 30 has no effect and raises no error; the lookup below finds nothing.
    // Type 28 is missing for a simpler reason, as nothing was stored under it.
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
    // Several colons without brackets mean an IPv6 address with no port, so "::1" gets port 53 and
    // a port needs the form "[::1]:5353". A colon with nothing after it is an error and does not
    // fall back to 53. Ports 0 and 70000 are out of range.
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
        // Host and port are compared just for accepted targets, so the table makes no promise
        // about them after a failure.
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
        // The root name is a single zero byte, which is written directly here.
        unsigned n = *r.owner != 0 ? YDNSMessage::writeName(r.owner, name, sizeof name) : (name[0] = 0, 1u);
        m.insert(m.end(), name, name + n);
        // Type, then class 1, then a TTL of 256.
        m.insert(m.end(), {static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type), 0, 1, 0, 0, 1, 0});
        if (r.type == YDNSMessage::TYPE_CNAME) {
            n = YDNSMessage::writeName(r.target, name, sizeof name);
            // A name on the wire has at most 255 bytes, so the low byte of the data length is
            // enough.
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
    // The accepted owner starts as the name asked for and moves on with each CNAME: a.test, then
    // b.test, then c.test. Records are taken in order, so a target that comes before its CNAME is
    // refused. One foreign owner rejects the whole message, in the additional section too, while
    // an OPT record with its root owner is let through.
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
    // Three bytes are missing from the CNAME target, so the record's length points past the end
    // and the message must be refused.
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(YDNSCache::ownersFollowQuestion(cut.data(), static_cast<unsigned>(cut.size()), "a.test."));
}

TEST(YDNSCache, TTLsAreCappedButOPTFlagsAreLeftAlone)
{
    Bytes m = answer({{1, 0x7FFFFFFF}, {1, 30}, {41, 0x00008000}});
    // The first TTL is cut to 86400 and the second is below the cap and stays 30. In an OPT record
    // the same four bytes hold flags instead of a lifetime, so they must come back unchanged.
    ASSERT_TRUE(YDNSCache::capTTLs(m.data(), static_cast<unsigned>(m.size()), 86400));
    EXPECT_EQ(YDNSMessage::get32(m.data() + 24 + 6), 86400u);
    EXPECT_EQ(YDNSMessage::get32(m.data() + 24 + 16 + 6), 30u);
    EXPECT_EQ(YDNSMessage::get32(m.data() + 24 + 32 + 6), 0x00008000u);
}

namespace {

// A negative answer for "a.b.test." with an SOA of owner, TTL and MINIMUM.
std::vector<uint8_t> negativeAnswer(uint16_t rcode, const char* owner, uint32_t ttl, uint32_t minimum)
{
    // The response code sits in the low four bits of the fourth byte. The counts are one question,
    // no answers and one authority record, the SOA.
    std::vector<uint8_t> m = {0, 1, 0x81, static_cast<uint8_t>(0x80 | rcode), 0, 1, 0, 0, 0, 1, 0, 0};
    uint8_t wire[256];
    unsigned n = YDNSMessage::writeName("a.b.test.", wire, sizeof wire);
    m.insert(m.end(), wire, wire + n);
    m.insert(m.end(), {0, 1, 0, 1});
    n = YDNSMessage::writeName(owner, wire, sizeof wire);
    m.insert(m.end(), wire, wire + n);
    m.insert(m.end(), {0, 6, 0, 1});
    uint8_t number[4];
    YDNSMessage::put32(number, ttl);
    m.insert(m.end(), number, number + 4);
    // The length is 1 + 1 + 5 * 4 = 22. MINIMUM is the last of the five numbers, so it is written
    // after the loop has filled the four before it.
    m.insert(m.end(), {0, 22, 0, 0});  // RDLENGTH 22: two root names, five numbers
    for (int i = 0; i < 4; ++i)
        m.insert(m.end(), {0, 0, 0, 1});
    YDNSMessage::put32(number, minimum);
    m.insert(m.end(), number, number + 4);
    return m;
}

} // namespace

TEST(YDNSCache, NegativeAnswersLiveForTheSmallerOfSoaTtlAndMinimum)
{
    struct Case {
        uint16_t rcode;
        const char* owner;
        uint32_t ttl;
        uint32_t minimum;
        bool cached;
        uint32_t expected;
    };
    // The SOA must belong to the name or to a parent of it, compared label by label: "st." ends
    // the text "a.b.test." but cuts the label "test" in two.
    const Case cases[] = {
        {3, "test.", 3600, 300, true, 300},     // name error: MINIMUM is smaller
        {0, "b.test.", 60, 300, true, 60},      // no data: the SOA's TTL is smaller
        {3, "other.", 3600, 300, false, 0},     // an SOA of a zone the name is not in
        {3, "st.", 3600, 300, false, 0},        // a suffix, but no label boundary
        {2, "test.", 3600, 300, false, 0},      // server failure is never kept
    };
    for (const Case& c : cases) {
        const auto answer = negativeAnswer(c.rcode, c.owner, c.ttl, c.minimum);
        uint32_t ttl = 0;
        EXPECT_EQ(YDNSCache::negativeTTL(answer.data(), static_cast<unsigned>(answer.size()), "a.b.test.", ttl),
                  c.cached)
            << c.owner;
        if (c.cached) {
            EXPECT_EQ(ttl, c.expected);
        }
    }

    YDNSCache cache;
    auto answer = negativeAnswer(3, "test.", 3600, 300);
    YDNSQuestion question;
    unsigned pos = YDNSMessage::HEADER_SIZE;
    // readName fills in the name alone, so type and class are set by hand to those in the message.
    ASSERT_TRUE(YDNSMessage::readName(answer.data(), static_cast<unsigned>(answer.size()), pos, question));
    question.type = 1;
    question.qclass = 1;
    cache.storeAnswer(question, answer.data(), static_cast<unsigned>(answer.size()));
    uint8_t out[512];
    unsigned length = 0;
    // The cache has to give back the negative answer as such: the response code read from the
    // flags at offset 2 is still 3, not an empty success.
    ASSERT_TRUE(cache.lookup(question, out, sizeof out, length));
    EXPECT_EQ(YDNSMessage::get16(out + 2) & YDNSMessage::MASK_RCODE, 3);
}

TEST(YDNSForwarder, AnswersMustRepeatTheNameInTheCaseItWasAskedIn)
{
    YDNSQuestion question;
    question.wireNameLength = YDNSMessage::writeName("www.example.test.", question.wireName, 255);
    question.type = 1;
    question.qclass = 1;
    uint8_t asked[YDNSQuestion::MAX_WIRE_NAME];
    // The case is changed in a copy, so question keeps the original spelling to compare with.
    std::memcpy(asked, question.wireName, question.wireNameLength);
    // Upper and lower case of an ASCII letter differ in bit 0x20, so setting that bit on both
    // sides hides a change of case and shows any other.
    YDNSForwarder::randomizeCase(asked, question.wireNameLength);
    // Only the letters change; length bytes and the rest stay.
    for (unsigned i = 0; i < question.wireNameLength; ++i)
        EXPECT_EQ(asked[i] | 0x20, question.wireName[i] | 0x20);

    uint8_t query[512];
    const unsigned length = YDNSForwarder::buildQuery(question, asked, 0x4242, true, 1232, query);
    // The top bit of the third header byte marks a response. With it set, the query repeats its
    // own ID and question exactly as a genuine answer would.
    query[2] |= 0x80;  // made into an answer
    EXPECT_TRUE(YDNSForwarder::isAnswerTo(query, length, 0x4242, asked, question.wireNameLength, 1, 1));
    // The right name with an ID that is off by one is refused.
    EXPECT_FALSE(YDNSForwarder::isAnswerTo(query, length, 0x4243, asked, question.wireNameLength, 1, 1));
    // Another case of any letter is a forgery.
    uint8_t other[YDNSQuestion::MAX_WIRE_NAME];
    std::memcpy(other, asked, question.wireNameLength);
    // Index 0 holds the length of the first label, so index 1 is its first letter, and flipping
    // bit 0x20 changes the case of that letter alone.
    other[1] ^= 0x20;
    EXPECT_FALSE(YDNSForwarder::isAnswerTo(query, length, 0x4242, other, question.wireNameLength, 1, 1));
}
