/*
 * Exercises the byte channel that a writer fills and a reader empties, with its limit, its wake of
 * a poller and its two ways of ending. The blocking tests run the writer on its own thread and use
 * an atomic flag to see whether write has returned. Ending the output lets the reader finish after
 * the last byte, while detaching makes writes throw. The last test puts a UniversalSocket on top,
 * which reads a request from memory and sends its answer into the channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/runtime/StreamChannel.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketPoller.h"

namespace {

using namespace std::chrono_literals;

// The reader's poller saw a wake: a wait returns at once instead of timing out.
bool wasWoken(YSocketPoller& poller)
{
    YSocketPoller::Event events[4];
    const auto started = std::chrono::steady_clock::now();
    // A wait that times out lasts about 200 ms, well over the 150 ms bound, so only an early
    // return counts as a wake.
    poller.wait(events, 4, 200);
    return std::chrono::steady_clock::now() - started < 150ms;
}

TEST(StreamChannel, WriterWaitsAtTheLimitUntilTheReaderTakes)
{
    YSocketPoller poller;
    StreamChannel channel(8, &poller);
    channel.write("12345678", 8);
    EXPECT_TRUE(wasWoken(poller));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        channel.write("9", 1);
        written = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(written.load());
    std::string taken;
    // Taking 3 of 8 bytes leaves 5, so the waiting byte fits under the limit and the next take
    // gets 5 + 1 = 6.
    EXPECT_EQ(channel.take(taken, 3), 3u);
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(channel.take(taken, 100), 6u);
    EXPECT_EQ(taken, "123456789");
    // Empty is not finished: a reader may stop only after endOutput.
    EXPECT_FALSE(channel.isFinished());
    channel.endOutput();
    EXPECT_TRUE(channel.hasNews());
    EXPECT_TRUE(channel.isFinished());
}

TEST(StreamChannel, AReaderThatLetsGoFailsTheBlockedWriter)
{
    StreamChannel channel(4, nullptr);
    channel.write("full", 4);
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        try {
            channel.write("more", 4);
        } catch (const YSocketException&) {
            failed = true;
        }
    });
    std::this_thread::sleep_for(30ms);
    channel.detach();
    writer.join();
    EXPECT_TRUE(failed.load());
    EXPECT_THROW(channel.write("x", 1), YSocketException);
}

TEST(StreamChannel, UnboundedWritesNeverWait)
{
    StreamChannel channel(4, nullptr);
    channel.setUnbounded(true);
    // Ten bytes exceed the limit of 4, and with no reader here a wait would hang the test.
    channel.write("0123456789", 10);
    channel.write("abc", 3);
    std::string taken;
    EXPECT_EQ(channel.take(taken, 100), 13u);
    EXPECT_EQ(taken, "0123456789abc");
}

TEST(StreamChannel, SocketInMemoryReadsTheRequestThenEndsAndWritesIntoTheChannel)
{
    auto channel = std::make_shared<StreamChannel>(1024, nullptr);
    {
        UniversalSocket socket;
        socket.openChannel(channel, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_TRUE(socket.hasCompleteHead());
        EXPECT_FALSE(socket.canSendFile());
        YString line;
        EXPECT_TRUE(socket.readln(line));
        EXPECT_STREQ(static_cast<const char*>(line), "GET / HTTP/1.1");
        char rest[64];
        // After the first line, "Host: a\r\n" and the empty line remain: 9 + 2 = 11 bytes.
        EXPECT_EQ(socket.read(rest, sizeof rest, false), 11);
        // The request is all there is: the input ends after it.
        EXPECT_EQ(socket.read(rest, sizeof rest, false), 0);
        socket.write("HTTP/1.1 200 OK\r\n", 17);
        EXPECT_EQ(socket.sendAvailable("\r\n", 2), 2);
        EXPECT_FALSE(channel->isFinished());
    }
    // The socket's scope has closed, which ends the output; inside it the channel was still
    // unfinished.
    std::string answer;
    channel->take(answer, 100);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(channel->isFinished());
}

}  // namespace
