/*
 * Checks socket options by asking the kernel with getsockopt for what the descriptor really holds,
 * instead of relying on what YSocket reports. The tests run on connected loopback pairs from
 * LoopbackTest, and listen must come before connectPair. The last test looks at delivered bytes
 * instead of an option.
 */
#include "SocketFixture.h"

#include <netinet/tcp.h>
#include <sys/time.h>

#include <string>

namespace {

int intOption(int handle, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(handle, level, name, &value, &length), 0);
    return value;
}

// Joins the two parts of the timeval: 1200 ms comes back as 1 s and 200000 us, so 1000 + 200.
unsigned long recvTimeoutMs(int handle)
{
    timeval timeout{};
    socklen_t length = sizeof timeout;
    EXPECT_EQ(getsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    return static_cast<unsigned long>(timeout.tv_sec) * 1000 + static_cast<unsigned long>(timeout.tv_usec) / 1000;
}

}  // namespace

TEST_F(LoopbackTest, NoDelayOnAndOff)
{
    listen();
    YSocket client, accepted;
    connectPair(client, accepted);
    EXPECT_TRUE(accepted.setNoDelay(true));
    EXPECT_NE(intOption(accepted.getHandle(), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_TRUE(accepted.setNoDelay(false));
    EXPECT_EQ(intOption(accepted.getHandle(), IPPROTO_TCP, TCP_NODELAY), 0);
    // Without a descriptor there is nothing to set, and the call reports false.
    YSocket none;
    EXPECT_FALSE(none.setNoDelay(true));
}

// The timeout is remembered per connection (shared by copies), so a value is
// skipped only when the descriptor really has it.
TEST_F(LoopbackTest, ReceiveTimeoutIsSetWhenItChanges)
{
    listen();
    YSocket client, accepted;
    connectPair(client, accepted);
    YSocket copy(accepted);
    const struct {
        YSocket* through;
        unsigned long ms;
    } steps[] = {{&accepted, 300}, {&accepted, 300}, {&copy, 1200}, {&accepted, 300}, {&copy, 300}, {&accepted, 0}};
    // After the copy sets 1200, accepted must set 300 again; a value remembered per object would
    // still say 300 and wrongly skip the call.
    for (const auto& step : steps) {
        EXPECT_TRUE(step.through->setRecvTimeout(step.ms));
        EXPECT_EQ(recvTimeoutMs(accepted.getHandle()), step.ms);
    }
    // A new connection on the same object starts from the system's value.
    YSocket second;
    client.close();
    connectPair(second, accepted);
    EXPECT_EQ(recvTimeoutMs(accepted.getHandle()), 0ul);
    EXPECT_TRUE(accepted.setRecvTimeout(300));
    EXPECT_EQ(recvTimeoutMs(accepted.getHandle()), 300ul);
}

TEST_F(LoopbackTest, WriteMoreBytesArriveWithWhatFollows)
{
    listen();
    YSocket client, accepted;
    connectPair(client, accepted);
    accepted.writeMore("head|", 5);
    accepted.write("body", 4);
    std::string got;
    char buffer[64];
    // TCP keeps no message borders, so the 5 + 4 bytes may arrive in several reads.
    while (got.size() < 9) {
        int count = client.read(buffer, sizeof buffer, false);
        ASSERT_GT(count, 0);
        got.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_EQ(got, "head|body");
}
