/*
 * Exercises IPv4 and IPv6 text conversion, name resolution, address records, waiting on groups of
 * handles, and datagram exchange. Numeric IPv4 addresses are compared in network byte order, which
 * is why host-order constants pass through htonl first. The group wait test takes its listening
 * server and connected pairs from the LoopbackTest fixture, while the datagram tests bind to port
 * 0 and read back the port the system chose, so no fixed port has to be free. Failures show up as
 * exceptions with an id, as false or zero results, or as -1 from a wait.
 */
#include "SocketFixture.h"

#include "ybase/except/YSocketException.h"
#include "ybase/except/YUnknownHostException.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/net/YIPAddress.h"
#include "ybase/net/YIPAddressIPV6.h"
#include "ybase/net/YSocketGroup.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/text/YString.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(YSocketUtils, AddressTexts)
{
    struct Case {
        const char* text;
        bool isIpAddress;
        unsigned long nbo;
    } cases[] = {
        {"192.168.100.200", true, htonl(0xC0A864C8)},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", false, 0xFFFFFFFFul},
        {"1.2.3", false, 0xFFFFFFFFul},
        {"1.2.3.256", false, 0xFFFFFFFFul},
        {"::1", false, 0xFFFFFFFFul},
        {"localhost", false, 0xFFFFFFFFul},
        {"", false, 0xFFFFFFFFul},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(YSocketUtils::isIpAddress(c.text), c.isIpAddress) << c.text;
        EXPECT_EQ(YSocketUtils::ipAddr2NBO(c.text), c.nbo) << c.text;
    }

    YString text;
    YSocketUtils::ipAddr2String(htonl(0xC0A864C8), text);
    EXPECT_STREQ(text, "192.168.100.200");
    in6_addr v6{};
    ASSERT_TRUE(YSocketUtils::ipAddr2INADDR("::1", v6));
    YSocketUtils::ipAddr2String(v6, text);
    EXPECT_STREQ(text, "::1");
    in_addr v4{};
    // IPv6 text does not fit an IPv4 target; the overload taken from the second argument decides
    // which family is accepted.
    EXPECT_FALSE(YSocketUtils::ipAddr2INADDR("::1", v4));

    // Room for either family: an IPv4 address takes 4 bytes, an IPv6 address 16.
    unsigned char out[16];
    EXPECT_EQ(inet_pton2(AF_INET, "10.0.0.1", out), 1);
    EXPECT_EQ(inet_pton2(AF_UNIX, "10.0.0.1", out), 0) << "another family";
    const std::string padded = "0000:0000:0000:0000:0000:0000:0000:0001";  // 39 bytes: fits
    EXPECT_EQ(inet_pton2(AF_INET6, padded.c_str(), out), 1);
    const std::string tooLong = "::" + std::string(70, '0') + "1";  // valid only when read past 65 bytes
    EXPECT_EQ(inet_pton2(AF_INET6, tooLong.c_str(), out), 0);
}

TEST(YSocketUtils, Resolution)
{
    EXPECT_EQ(YSocketUtils::resolveHost("localhost"), htonl(INADDR_LOOPBACK));
    // The top-level name "invalid" is reserved and has no hosts, so the lookup has to fail.
    EXPECT_THROW(YSocketUtils::resolveHost("no-such-host.invalid"), YUnknownHostException);

    in6_addr v6{};
    YSocketUtils::resolveHost("::1", v6, "80");
    EXPECT_EQ(std::memcmp(&v6, &in6addr_loopback, sizeof v6), 0) << "an IPv6 literal is used directly";

    YString name;
    YSocketUtils::getLocalHost(name);
    EXPECT_GT(name.length(), 0ul);

    YLinkedList<YString, const char*> table;
    const unsigned long count = YSocketUtils::getLocalIpAddressTable(table);
    EXPECT_EQ(count, table.size());
    bool hasLoopback = false;
    // Reading moves the table's own cursor. The right side of |= is evaluated even after a match,
    // so the loop still advances to the end.
    while (table.hasMoreElements())
        hasLoopback |= std::string(table.nextValue()) == "127.0.0.1";
    EXPECT_TRUE(hasLoopback);
}

TEST(YIPAddress, FromHostText)
{
    YIPAddress none;
    EXPECT_EQ(none.getIpAddress(), 0ul);
    EXPECT_STREQ(none.getIpAddressStr(), "0.0.0.0");

    YIPAddress dotted("10.1.2.3", 53);
    EXPECT_STREQ(dotted.getIpAddressStr(), "10.1.2.3");
    EXPECT_EQ(dotted.getPort(), 53);

    YIPAddress named("localhost", 80);
    EXPECT_EQ(named.getIpAddress(), htonl(INADDR_LOOPBACK));
    EXPECT_THROW(YIPAddress("no-such-host.invalid", 80), YUnknownHostException);

    YIPAddressIPV6 any6;
    EXPECT_STREQ(any6.getIpAddressStr(), "::");
    YIPAddressIPV6 loop6("::1", 443);
    EXPECT_STREQ(loop6.getIpAddressStr(), "::1");
    EXPECT_EQ(loop6.getPort(), 443);

    YSocket fromRecord(dotted);
    EXPECT_STREQ(fromRecord.getIpAddressStr(), "10.1.2.3");
    EXPECT_EQ(fromRecord.getPort(), 53);
    YSocket fromRecord6(loop6);
    EXPECT_TRUE(fromRecord6.isIPV6());
}

TEST(YSocketGroup, MembershipRules)
{
    // The handles in this test are plain numbers. They are not waited on, so they need not be
    // open.
    YSocketGroup group;
    group.add(7);
    group.add(7);
    EXPECT_EQ(group.getCount(), 1);
    // Handle 7 already holds one of the 64 places, so 63 of these 100 fit: 100 to 162.
    for (int h = 100; h < 200; ++h)
        group.add(h);
    EXPECT_EQ(group.getCount(), YSocketGroup::MAX_HANDLES);
    EXPECT_TRUE(group.isEvent(162));
    EXPECT_FALSE(group.isEvent(163)) << "the 65th handle is ignored";

    group.remove(100);
    EXPECT_EQ(group.getCount(), 63);
    EXPECT_EQ(group.getHandle(0), 7);
    EXPECT_EQ(group.getHandle(1), 101) << "the others keep their order";
    group.removeAll();
    EXPECT_EQ(group.getCount(), 0);
}

TEST_F(LoopbackTest, GroupWaitsForReadableSockets)
{
    listen();
    YSocket c1, p1, c2, p2;
    connectPair(c1, p1);
    connectPair(c2, p2);

    YSocketGroup group;
    group.add(p1);
    group.add(p2);
    group.add(server);
    auto start = Clock::now();
    // A timeout of 0 polls and returns at once.
    EXPECT_EQ(group.wait(0), 0);
    EXPECT_LT(msSince(start), 90);
    EXPECT_EQ(group.getCount(), 0) << "the wait leaves only the ready sockets";

    c2.write("data");
    // The previous wait emptied the group, so the members have to be added again before the next
    // one.
    group.add(p1);
    group.add(p2);
    group.add(server);
    EXPECT_EQ(group.wait(1000), 1);
    EXPECT_TRUE(group.isEvent(p2));
    EXPECT_FALSE(group.isEvent(p1));

    // The connect completes although nobody has accepted yet, because the system finishes the
    // handshake for a listening socket. The connection then waits in the server's queue and makes
    // the server readable.
    YSocket c3(server.getIpAddressStr(), server.getPort(), true);
    c3.connect();
    c1.close();
    group.removeAll();
    group.add(p1);
    group.add(server);
    // A timeout of -1 waits without limit. Both events were caused beforehand, so the count is 2
    // and not just the first one ready.
    EXPECT_EQ(group.wait(-1), 2) << "a closed peer and a pending connection are readable";

    YSocket p3;
    ASSERT_TRUE(server.accept(p3));
    group.removeAll();
    group.add(p3);
    start = Clock::now();
    EXPECT_EQ(group.wait(100), 0) << "nothing to read: the wait times out";
    // The bound lies 10 ms under the timeout to allow for timer and clock rounding.
    EXPECT_GE(msSince(start), 90);

    YSocketGroup stale;
    stale.add(p1);
    // Keep the number before closing, since the test needs the descriptor that is no longer open.
    const int closed = p1.getHandle();
    p1.close();
    stale.removeAll();
    stale.add(closed);
    EXPECT_EQ(stale.wait(0), -1) << "a handle that is not open is a failure";
    // A failed wait leaves the members in place, unlike a timeout, which empties the group.
    EXPECT_EQ(stale.getCount(), 1);
}

TEST(YDatagramSocket, SendReceiveAndAnswerTheSender)
{
    YDatagramSocket service("127.0.0.1", 0, true);
    service.bind();
    ASSERT_NE(service.getPort(), 0);

    YDatagramSocket client("127.0.0.1", 0, true);
    client.bind();
    // send takes no address; the datagram goes to the peer set here.
    client.setPeer(YIPAddress("127.0.0.1", service.getPort()));
    EXPECT_EQ(client.send("ping", 4), 4);

    // Zeroed so that the four bytes received are followed by a terminator and can be compared as
    // text.
    char buffer[512] = {};
    EXPECT_EQ(service.receive(buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(service.getPeerPort(), client.getPort()) << "the sender becomes the peer";
    EXPECT_STREQ(service.getPeerAddressStr(), "127.0.0.1");

    // The copy is made after the receive, so it carries the client as its peer and can answer
    // without setPeer.
    YDatagramSocket answer(service);  // a worker's copy: same socket, own peer
    EXPECT_EQ(answer.getHandle(), service.getHandle());
    answer.send("pong", 4);
    char reply[8] = {};
    EXPECT_EQ(client.receive(reply, sizeof reply), 4);
    EXPECT_STREQ(reply, "pong");
    answer.detachHandle();  // the worker lets go without closing the service socket
    EXPECT_NE(service.getHandle(), -1);

    ASSERT_TRUE(client.setRecvTimeout(100));
    try {
        client.receive(reply, sizeof reply);
        FAIL();
    } catch (const YSocketException& e) {
        // Id -5 reports the timeout; a receive ended by closing the socket gives -4 in the test
        // below.
        EXPECT_EQ(e.getId(), -5);
    }

    // The service still holds this port, so the bind must fail even though the third argument is
    // the same as before.
    YDatagramSocket taken("127.0.0.1", service.getPort(), true);
    try {
        taken.bind();
        FAIL();
    } catch (const YSocketException& e) {
        EXPECT_EQ(e.getId(), -2);
        EXPECT_EQ(std::string(e.getMessage()), "Cannot bind to 127.0.0.1:" + std::to_string(service.getPort()));
    }
}

TEST(YDatagramSocket, CloseEndsABlockedReceive)
{
    YDatagramSocket service("127.0.0.1", 0, true);
    service.bind();
    std::thread closer([&] {
        // Gives the main thread time to be inside the receive before the socket is closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        service.close();
    });
    char buffer[16];
    const auto start = Clock::now();
    try {
        // No receive timeout is set, so just the close can end this call. On Linux, closing a
        // descriptor does not by itself wake a thread blocked on it, so close has to do more than
        // that.
        service.receive(buffer, sizeof buffer);
        FAIL();
    } catch (const YSocketException& e) {
        EXPECT_EQ(e.getId(), -4);
        EXPECT_STREQ(e.getMessage(), "Cannot receive from datagram socket");
    }
    EXPECT_LT(msSince(start), 2000);
    closer.join();
}
