#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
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

class YDNSResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/corvane-dnsresp-XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream out(dir + "/dnsrecord.txt");
        out << "$ORIGIN t.\n";
        for (int i = 0; i < 40; ++i)
            out << "big IN A 10.0.0." << i << "\n";
        out << "one IN A 10.0.1.1\nloop IN CNAME loop2\nloop2 IN CNAME loop\n";
        out.close();
        YDNSDatabase::HostFacts facts;
        facts.computerName = "box";
        facts.localAddress = "192.0.2.1";
        db.load(facts, "false", 60, (dir + "/dnsrecord.txt").c_str());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    unsigned respond(const Bytes& request, unsigned outSize = YDNSMessage::MAX_UDP_SIZE)
    {
        out.assign(YDNSMessage::MAX_TCP_SIZE, 0);
        YDNSResponder responder(db, cache, nullptr, false);
        return responder.respond(request.data(), static_cast<unsigned>(request.size()), out.data(), outSize);
    }
    uint16_t flags() const { return YDNSMessage::get16(out.data() + 2); }
    uint16_t answerCount() const { return YDNSMessage::get16(out.data() + 6); }

    std::string dir;
    YDNSDatabase db;
    YDNSCache cache;
    Bytes out;
};

} // namespace

TEST_F(YDNSResponderTest, TruncatesAtTheSizeLimitAndSendsAllWithMoreRoom)
{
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
    EXPECT_EQ(flags(), YDNSMessage::FLAG_QR | YDNSMessage::FLAG_RD);  // no RA without a forwarder
    EXPECT_EQ(answerCount(), 1u);

    respond(question("one.t.", 1, 0x2900));  // opcode 5 (update)
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, YDNSMessage::RCODE_NOT_IMPLEMENTED);
    EXPECT_EQ(answerCount(), 0u);

    respond(question("one.t.", 1, 0x0100, 3));  // class CHAOS
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, YDNSMessage::RCODE_NOT_IMPLEMENTED);

    respond(question("none.t.", 1));
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, YDNSMessage::RCODE_NAME_ERROR);

    respond(question("one.t.", 28));  // NODATA
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, 0);
    EXPECT_EQ(answerCount(), 0u);

    EXPECT_EQ(respond(question("one.t.", 1, 0x8100)), 0u);  // an answer is not answered
}

TEST_F(YDNSResponderTest, ACnameLoopEndsAfterAFewSteps)
{
    respond(question("loop.t.", 1));
    EXPECT_EQ(flags() & YDNSMessage::MASK_RCODE, 0);
    EXPECT_GE(answerCount(), 2u);
    EXPECT_LE(answerCount(), 9u);
}
