/*
 * Checks who may use the forwarder and how fast a client network may ask, both on addresses parsed
 * from text. The first test fills a network list from one setting and queries it for IPv4, IPv6
 * and mapped addresses. The second feeds one limiter a fixed sequence with the time passed in as a
 * number, so no clock is involved; its checks build on each other and their order matters.
 */
#include <gtest/gtest.h>

#include "server/dns/YDNSClientNetworks.h"
#include "server/dns/YDNSRateLimiter.h"

namespace {

// A failed parse is reported but does not stop the test, so the caller still gets an address back.
YDNSClientAddress address(const char* text)
{
    YDNSClientAddress a;
    EXPECT_TRUE(YDNSClientAddress::parse(text, a)) << text;
    return a;
}

} // namespace

TEST(YDNSClientNetworks, LoopbackAndListedNetworksMayForward)
{
    YDNSClientNetworks networks;
    YString bad;
    EXPECT_FALSE(networks.parse("192.168.10.0/24, fd00::/8, 10.1.2.3, 300.1.1.1/8, 10.0.0.0/33", bad));
    EXPECT_STREQ(bad, "300.1.1.1/8");
    struct Case {
        const char* client;
        bool may;
    };
    const Case cases[] = {
        {"127.0.0.1", true},      {"127.8.9.10", true},     {"::1", true},          {"::ffff:127.0.0.1", true},
        {"192.168.10.77", true},  {"192.168.11.1", false},  {"10.1.2.3", true},     {"10.1.2.4", false},
        {"fd12:3456::1", true},   {"fe80::1", false},       {"203.0.113.9", false}, {"::ffff:192.168.10.1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(networks.mayForward(address(c.client)), c.may) << c.client;
    YDNSClientAddress none;
    EXPECT_FALSE(YDNSClientAddress::parse("not an address", none));
}

TEST(YDNSRateLimiter, NetworksOverTheirRateGetEverySlipThAnswerTruncated)
{
    YDNSRateLimiter limiter;
    limiter.configure(3, 2);
    using V = YDNSRateLimiter::Verdict;
    // Two addresses of one /24 share the budget; another network has its own.
    const V expected[] = {V::Answer, V::Answer, V::Answer, V::Drop, V::Slip, V::Drop, V::Slip};
    for (unsigned i = 0; i < sizeof expected / sizeof expected[0]; ++i)
        EXPECT_EQ(limiter.check(address(i % 2 ? "198.51.100.7" : "198.51.100.200"), 1000), expected[i]) << i;
    EXPECT_EQ(limiter.check(address("198.51.101.7"), 1000), V::Answer);
    EXPECT_EQ(limiter.check(address("2001:db8:0:1::5"), 1000), V::Answer);
    EXPECT_EQ(limiter.check(address("127.0.0.1"), 1000), V::Answer);  // loopback: never limited
    // The next second starts a new budget.
    EXPECT_EQ(limiter.check(address("198.51.100.7"), 1001), V::Answer);

    // One /56 for IPv6.
    limiter.configure(1, 0);
    EXPECT_EQ(limiter.check(address("2001:db8:0:100::1"), 5), V::Answer);
    // 0x0100 and 0x01ff share their upper eight bits, hence the /56; 0x0200 does not. With a slip
    // of 0 the excess is dropped.
    EXPECT_EQ(limiter.check(address("2001:db8:0:1ff::2"), 5), V::Drop);
    EXPECT_EQ(limiter.check(address("2001:db8:0:200::2"), 5), V::Answer);
    // A rate of 0 switches limiting off.
    limiter.configure(0, 2);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(limiter.check(address("198.51.100.7"), 5), V::Answer);
}
