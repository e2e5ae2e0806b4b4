/*
 * Sends hand-built queries through a responder over a small record file and inspects the raw reply
 * bytes. Each query gets a new responder, while database and cache last for the test; the reply
 * and the forwarding wish are kept in the fixture until the next query overwrites them. Covered
 * are size limits, header flags, CNAME loops, EDNS and the permission to forward. The final test
 * works without the fixture and reshapes an upstream answer to fit the client that asked.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/dns/YDNSCache.h"
#include "server/dns/YDNSDatabase.h"
#include "server/dns/YDNSMessage.h"
#include "server/dns/YDNSResponder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a query with one question and the fixed ID 0xBEEF, which replies must repeat. The default
// flags 0x0100 ask for recursion, and class 1 is IN.
Bytes question(const char* name, uint16_t type, uint16_t flags = 0x0100, uint16_t qclass = 1)
{
    Bytes m = {0xBE, 0xEF, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, 1, 0, 0, 0, 0, 0, 0};
    uint8_t wire[256];
    const unsigned n = YDNSMessage::writeName(name, wire, sizeof wire);
    m.insert(m.end(), wire, wire + n);
    m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(qclass >> 8),
                       static_cast<uint8_t>(qclass)});
    return m;
}

// Holds the record file's directory, the loaded database and the last reply. The helpers flags()
// and answerCount() read that reply, so they must come after a call to respond() or respondWith().
class YDNSResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/corvane-dnsresp-XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream out(dir + "/dnsrecord.txt");
        out << "$ORIGIN t.\n";
        // Forty addresses under one name are too many for 512 bytes but few enough for a TCP reply
        // or a larger EDNS payload.
        for (int i = 0; i < 40; ++i)
            out << "big IN A 10.0.0." << i << "\n";
        out << "one IN A 10.0.1.1\nloop IN CNAME loop2\nloop2 IN CNAME loop\n";
        // Closing flushes the records to disk before the database reads them.
        out.close();
        YDNSDatabase::HostFacts facts;
        facts.computerName = "box";
        facts.localAddress = "192.0.2.1";
        // "false" leaves the database without a forwarder, so unknown names are settled locally
        // unless a test's context says otherwise.
        db.load(facts, "false", 60, (dir + "/dnsrecord.txt").c_str());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // outSize does not shrink the buffer. It merely selects TCP or UDP in the context, so the
    // responder has to keep to the UDP limit by itself.
    unsigned respond(const Bytes& request, unsigned outSize = YDNSMessage::MAX_UDP_SIZE)
    {
        out.assign(YDNSMessage::MAX_TCP_SIZE, 0);
        YDNSRequestContext context;
        context.tcp = outSize > YDNSMessage::MAX_UDP_SIZE;
        return respondWith(request, context);
    }
    unsigned respondWith(const Bytes& request, const YDNSRequestContext& context)
    {
        // Zeroing the buffer keeps bytes of an earlier reply from satisfying a later check.
        out.assign(YDNSMessage::MAX_TCP_SIZE, 0);
        YDNSResponder responder(db, cache);
        const unsigned length = responder.respond(request.data(), static_cast<unsigned>(request.size()), out.data(),
                                                  static_cast<unsigned>(out.size()), context);
        // This must be read before the responder goes out of scope; a length of 0 alone does not
        // tell "forward it" from "send nothing".
        forwarding = responder.needsForwarding();
        return length;
    }
    uint16_t flags() const { return YDNSMessage::get16(out.data() + 2); }
    uint16_t answerCount() const { return YDNSMessage::get16(out.data() + 6); }

    std::string dir;
    YDNSDatabase db;
    YDNSCache cache;
    Bytes out;
    bool forwarding = false;
};

} // namespace

TEST_F(YDNSResponderTest, TruncatesAtTheSizeLimitAndSendsAllWithMoreRoom)
{
    // 489 bytes remain after header and question, enough for 30 records and a total of 503. A 31st
    // would make 519.
    const unsigned length = respond(question("big.t.", 1));
    ASSERT_GT(length, 0u);
    EXPECT_LE(length, 512u);
    EXPECT_TRUE(flags() & YDNSMessage::FLAG_TC);
    // 12 + 11 bytes of question, 16 per record.
    EXPECT_EQ(answerCount(), (512u - 23u) / 16u);
    EXPECT_EQ(YDNSMessage::get16(out.data()), 0xBEEF);

    respond(question("big.t.", 1), YDNSMessage::MAX_TCP_SIZE);
    EXPECT_FALSE(flags() & YDNSMessage::FLAG_TC);
    EXPECT_EQ(answerCount(), 40u);
}

TEST_F(YDNSResponderTest, HeaderFlagsAndResponseCodes)
{
    respond(question("one.t.", 1));
    // The whole flags word is compared, so an extra bit or a response code would fail here as
    // well.
    EXPECT_EQ(flags(), YDNSMessage::FLAG_QR | YDNSMessage::FLAG_RD);  // no RA without a forwarder
    EXPECT_EQ(answerCount(), 1u);

    // The opcode sits in bits 11 to 14: 0x2900 is 5 shifted left by 11, plus the recursion bit
    // 0x0100.
    respond(question("one.t.", 1, 0x2900));  // opcode 5 (update)
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, YDNSMessage::RCODE_NOT_IMPLEMENTED);
    EXPECT_EQ(answerCount(), 0u);

    respond(question("one.t.", 1, 0x0100, 3));  // class CHAOS
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, YDNSMessage::RCODE_NOT_IMPLEMENTED);

    // No record of any type has this name, hence a name error. The next query asks for AAAA at a
    // name that has an A record, which is a success with no answers.
    respond(question("none.t.", 1));
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, YDNSMessage::RCODE_NAME_ERROR);

    respond(question("one.t.", 28));  // NODATA
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, 0);
    EXPECT_EQ(answerCount(), 0u);

    // 0x8100 has the response bit set. Replying to it could make two servers answer each other
    // endlessly, so the length is 0.
    EXPECT_EQ(respond(question("one.t.", 1, 0x8100)), 0u);  // an answer is not answered
}

TEST_F(YDNSResponderTest, ACnameLoopEndsAfterAFewSteps)
{
    respond(question("loop.t.", 1));
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, 0);
    // The two CNAME records refer to each other. The reply must contain both, but the exact number
    // of steps is left open within the upper bound.
    EXPECT_GE(answerCount(), 2u);
    EXPECT_LE(answerCount(), 9u);
}

namespace {

// The question with an OPT record announcing payload (EDNS version given).
Bytes withOpt(Bytes message, uint16_t payload, uint8_t version = 0)
{
    // Sets the low byte of the additional count, so the message must not contain an additional
    // record yet.
    message[11] = 1;  // ARCOUNT
    // An OPT record of 11 bytes: root name, type 41, the payload in the class field, then extended
    // code, version and two flag bytes in place of the TTL, and a data length of 0.
    message.insert(message.end(), {0, 0, 41, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload), 0,
                                   version, 0, 0, 0, 0});
    return message;
}

} // namespace

TEST_F(YDNSResponderTest, EdnsWidensTheUdpAnswerUpToOurPayloadAndIsAnswered)
{
    // 40 A records: 16 bytes each plus the question make about 660 bytes.
    struct Case {
        Bytes request;
        bool truncated;
        bool opt;
    };
    // The complete reply takes 23 + 40 * 16 = 663 bytes, or 674 with OPT, so it fits into 1232 but
    // not into 512.
    const Case cases[] = {
        {question("big.t.", 1), true, false},                 // no EDNS: 512 bytes
        {withOpt(question("big.t.", 1), 512), true, true},    // EDNS, but only 512 bytes
        {withOpt(question("big.t.", 1), 4096), false, true},  // EDNS: up to our 1232
        {withOpt(question("big.t.", 1), 100), true, true},    // below 512 counts as 512
    };
    for (const Case& c : cases) {
        const unsigned length = respondWith(c.request, YDNSRequestContext());
        EXPECT_EQ((flags() & YDNSMessage::FLAG_TC) != 0, c.truncated);
        EXPECT_EQ(YDNSMessage::get16(out.data() + 10), c.opt ? 1 : 0);
        EXPECT_LE(length, c.truncated ? 512u : 1232u);
        if (c.opt) {
            // The OPT record closes the answer and announces our size.
            EXPECT_EQ(YDNSMessage::get16(out.data() + length - 10), YDNSMessage::TYPE_OPT);
            // Counted from the end, the 11-byte record has its type at -10 and its class, the
            // payload size, at -8.
            EXPECT_EQ(YDNSMessage::get16(out.data() + length - 8), 1232);
        }
    }
    YDNSRequestContext small;
    // The smaller of both sides' sizes counts: the client offers 4096, but 663 bytes of records
    // exceed the 600 set here.
    small.payload = 600;
    respondWith(withOpt(question("big.t.", 1), 4096), small);
    EXPECT_NE(flags() & YDNSMessage::FLAG_TC, 0);

    // A version we do not speak: BADVERS in the OPT record, no records.
    const unsigned length = respondWith(withOpt(question("one.t.", 1), 1232, 1), YDNSRequestContext());
    EXPECT_EQ(answerCount(), 0);
    // Six bytes from the end is the first byte of the TTL field, which carries the upper part of
    // the response code.
    EXPECT_EQ(out[length - 6], YDNSMessage::EXTENDED_RCODE_BADVERS);
}

TEST_F(YDNSResponderTest, OnlyAllowedSendersReachTheForwarderOthersGetRefused)
{
    YDNSRequestContext context;
    // Whether a forwarder is at hand is taken from the context here, although the database was
    // loaded with forwarding off.
    context.forwarding = true;
    context.mayForward = false;
    respondWith(question("elsewhere.example.", 1), context);
    EXPECT_FALSE(forwarding);
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, YDNSMessage::RCODE_REFUSED);
    // The recursion bit is withheld from a sender who may not forward, even though a forwarder
    // exists.
    EXPECT_EQ(flags() & YDNSMessage::FLAG_RA, 0);
    // Local records still answer.
    respondWith(question("one.t.", 1), context);
    EXPECT_EQ(answerCount(), 1);
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, 0);

    context.mayForward = true;
    // Length 0 together with the forwarding wish means that the reply has to come from upstream.
    // Changing mayForward is all that separates this from the refusal above.
    EXPECT_EQ(respondWith(question("elsewhere.example.", 1), context), 0u);
    EXPECT_TRUE(forwarding);
}

TEST(YDNSResponderShape, ForwardedAnswersGetTheClientsIdCaseAndOptOrTC)
{
    // An upstream answer: ID 0x1111, name in random case, one A record, an OPT record.
    Bytes answer = {0x11, 0x11, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 1};
    // Same length as the client's spelling, so it can be overwritten in place and the record's
    // pointer to offset 12 stays valid.
    const uint8_t upstreamName[] = {2, 'U', 'p', 4, 't', 'E', 's', 'T', 0};
    answer.insert(answer.end(), upstreamName, upstreamName + sizeof upstreamName);
    answer.insert(answer.end(), {0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
    answer.insert(answer.end(), {0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0});  // DO bit: not ours

    YDNSClientQuestion client;
    const Bytes asked = question("up.test.", 1);
    // The client's header and question are kept from its own query, since the upstream answer has
    // a different ID and spelling.
    std::memcpy(client.header, asked.data(), YDNSMessage::HEADER_SIZE);
    unsigned pos = YDNSMessage::HEADER_SIZE;
    ASSERT_TRUE(YDNSMessage::readName(asked.data(), static_cast<unsigned>(asked.size()), pos, client.question));
    client.question.type = 1;
    client.question.qclass = 1;

    struct Case {
        bool edns;
        unsigned limit;
        bool truncated;
    };
    // The answer is 52 bytes with OPT and 41 without. A limit of 40 is too small for it, yet
    // leaves room for header, question and OPT, which need 36.
    for (const Case c : {Case{false, 512, false}, Case{true, 1232, false}, Case{true, 40, true}}) {
        client.edns = c.edns;
        client.limit = c.limit;
        Bytes buffer = answer;
        // The answer is reshaped in place, so the buffer gets spare room while the length passed
        // on remains that of the real answer.
        buffer.resize(2048);
        const unsigned length =
            YDNSResponder::shapeAnswer(client, buffer.data(), static_cast<unsigned>(answer.size()), 1232);
        EXPECT_EQ(YDNSMessage::get16(buffer.data()), 0xBEEF);
        EXPECT_EQ(std::memcmp(buffer.data() + 12, asked.data() + 12, sizeof upstreamName), 0);
        EXPECT_EQ((YDNSMessage::get16(buffer.data() + 2) & YDNSMessage::FLAG_TC) != 0, c.truncated);
        EXPECT_EQ(YDNSMessage::get16(buffer.data() + 10), c.edns ? 1 : 0);
        if (c.edns) {
            EXPECT_EQ(buffer[length - 4], 0);  // our OPT record, without the upstream's DO bit
        } else {
            // A client that sent no OPT must not receive one, so the upstream's 11 bytes are gone
            // from the end.
            EXPECT_EQ(length, answer.size() - 11);
        }
    }
}
