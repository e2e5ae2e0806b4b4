/*
 * Exercises YSocket and YServerSocket over real loopback connections: address setup, line and raw
 * reads, writes, timeouts, closing, shared copies and IPv6. A typical test calls listen, lets
 * connectPair join a client to an accepted peer, then sends from one side and checks the other.
 * Failures are told apart by the id of the exception, so the tests check ids as well as types.
 * Threads come in where a call has to block while something else happens.
 */
#include "SocketFixture.h"

#include "ybase/except/YSocketException.h"
#include "ybase/except/YUnknownHostException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/text/YString.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Collects bytes until read raises the closed-connection exception, id -6, which is the normal way
// out of the loop. The other side must be closed beforehand or the call keeps waiting; another id,
// such as that of a timeout, fails the test.
std::string readAll(YSocket& socket)
{
    std::string all;
    char buffer[4096];
    try {
        for (;;) {
            const int n = socket.read(buffer, sizeof buffer, false);
            all.append(buffer, static_cast<size_t>(n));
        }
    } catch (const YSocketException& e) {
        EXPECT_EQ(e.getId(), -6);
    }
    return all;
}

// F_GETFD changes nothing and fails on a descriptor that is not open, which makes it a plain
// probe.
bool isOpenDescriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// A connection socket with a receive buffer, as the server's connection
// socket has: readln must hand it the bytes after the line untouched.
class BufferedSocket : public YSocket {
public:
    int read(void* buffer, unsigned long n, bool peek) override
    {
        ++reads;
        // The buffer is refilled only once it is used up, so a call may return fewer bytes than
        // asked for even if more are waiting in the kernel.
        if (m_start == m_end) {
            m_start = 0;
            m_end = static_cast<unsigned long>(YSocket::read(m_buffer, sizeof m_buffer, false));
            ++fills;
        }
        unsigned long count = std::min(n, m_end - m_start);
        std::memcpy(buffer, m_buffer + m_start, count);
        // A peek leaves the position alone, so the next read hands out the same bytes again.
        if (!peek)
            m_start += count;
        return static_cast<int>(count);
    }
    int reads = 0;
    int fills = 0;

private:
    char m_buffer[4096];
    unsigned long m_start = 0;
    unsigned long m_end = 0;
};

}  // namespace

TEST(YSocketAddress, InitFromHostText)
{
    struct Case {
        const char* host;
        int port;
        bool ipv6;
        const char* text;
    } cases[] = {
        {"", 80, false, "0.0.0.0"},
        {"192.168.100.200", 8080, false, "192.168.100.200"},
        {"::", 443, true, "::"},
        {"::1", 1, true, "::1"},
        {"localhost", 21, false, "127.0.0.1"},  // preferIPv4 set below
    };
    for (const Case& c : cases) {
        YSocket socket(c.host, c.port, true);
        EXPECT_EQ(socket.isIPV6(), c.ipv6) << c.host;
        EXPECT_STREQ(socket.getIpAddressStr(), c.text) << c.host;
        EXPECT_EQ(socket.getPort(), c.port) << c.host;
        // Setting an address does not create a descriptor yet.
        EXPECT_EQ(socket.getHandle(), -1);
    }
    YSocket any;
    EXPECT_EQ(any.getIpAddress(), 0ul);
    EXPECT_EQ(any.getPort(), 0);
    EXPECT_FALSE(any.isIPV6());
}

TEST(YSocketAddress, UnresolvableHostIsNotASocketFailure)
{
    YSocket socket;
    try {
        socket.init("no-such-host.invalid", 80, true);
        FAIL() << "resolved an invalid name";
    } catch (const YSocketException&) {
        FAIL() << "a failed resolution must not be a YSocketException";
    } catch (const YUnknownHostException& e) {
        EXPECT_EQ(e.getId(), -1);
        EXPECT_STREQ(e.getMessage(), "Cannot resolve IP address for no-such-host.invalid:80");
    }
}

TEST_F(LoopbackTest, ReadlnLinesAndWhatFollowsThem)
{
    listen();
    YSocket client, peer;
    connectPair(client, peer);
    client.write("GET / HTTP/1.1\r\nHo\rst: a\r\n\r\n");
    std::string longLine(10000, 'x');
    longLine[5000] = '\0';  // a NUL inside a line is kept
    client.write(longLine.data(), longLine.size());
    client.write("\nrest");

    YString line;
    ASSERT_TRUE(peer.readln(line));
    EXPECT_STREQ(line, "GET / HTTP/1.1");
    ASSERT_TRUE(peer.readln(line));
    EXPECT_STREQ(line, "Host: a") << "a CR inside a line is dropped";
    ASSERT_TRUE(peer.readln(line));
    EXPECT_EQ(line.length(), 0ul);
    ASSERT_TRUE(peer.readln(line));
    ASSERT_EQ(line.length(), 10000ul);
    // Compared by length, since a C string comparison would stop at the NUL at index 5000.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(line.getBuf()), line.length()), longLine);

    char rest[8] = {};
    EXPECT_EQ(peer.read(rest, sizeof rest, false), 4) << "bytes after the line stay for read";
    EXPECT_STREQ(rest, "rest");
}

TEST_F(LoopbackTest, ReadlnAcrossEverySplit)
{
    listen();
    const std::string input = "ab\r\ncd\n\r\nlast\n";
    // The 14 bytes are cut at positions 1 to 13, so neither part is empty. Split 3, for example,
    // parts the CR of the first line from its LF.
    for (size_t split = 1; split < input.size(); ++split) {
        YSocket client, peer;
        connectPair(client, peer);
        const int on = 1;
        // Keeps the second part from waiting for an acknowledgement; the 5 ms pause in the writer
        // gives readln the chance to meet the first part alone.
        setsockopt(client.getHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread writer([&] {
            client.write(input.data(), split);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            client.write(input.data() + split, input.size() - split);
        });
        YString a, b, c, d;
        EXPECT_TRUE(peer.readln(a) && peer.readln(b) && peer.readln(c) && peer.readln(d)) << "split " << split;
        EXPECT_STREQ(a, "ab");
        EXPECT_STREQ(b, "cd");
        EXPECT_STREQ(c, "");
        EXPECT_STREQ(d, "last");
        // Must come before the sockets and the strings the thread refers to go out of scope.
        writer.join();
    }
}

TEST_F(LoopbackTest, ReadlnGoesThroughTheVirtualRead)
{
    listen();
    YSocket client;
    BufferedSocket peer;
    connectPair(client, peer);
    client.write("first\nsecond\nafter");
    YString line;
    ASSERT_TRUE(peer.readln(line));
    EXPECT_STREQ(line, "first");
    ASSERT_TRUE(peer.readln(line));
    EXPECT_STREQ(line, "second");
    // "first\nsecond\n" is 6 + 7 = 13 bytes, so readln calls the overridden read at least once per
    // byte on average.
    EXPECT_GE(peer.reads, 13);
    EXPECT_EQ(peer.fills, 1) << "one receive served both lines";
    char rest[16] = {};
    EXPECT_EQ(peer.read(rest, sizeof rest, false), 5);
    EXPECT_STREQ(rest, "after");
}

TEST_F(LoopbackTest, PeerCloseEndsReadln)
{
    listen();
    {
        YSocket client, peer;
        connectPair(client, peer);
        client.close();
        YString line("old");
        // For readln the end of the connection is a result, false, whereas a direct read raises an
        // exception, as the last block shows.
        EXPECT_FALSE(peer.readln(line));
        EXPECT_EQ(peer.getHandle(), -1) << "readln closes the socket";
    }
    {
        YSocket client, peer;
        connectPair(client, peer);
        client.write("unfinished");
        client.close();
        YString line;
        EXPECT_FALSE(peer.readln(line));
        EXPECT_EQ(line.length(), 0ul) << "an unfinished line is dropped";
    }
    {
        YSocket client, peer;
        connectPair(client, peer);
        client.close();
        char byte;
        try {
            peer.read(&byte, 1, false);
            FAIL();
        } catch (const YSocketException& e) {
            EXPECT_EQ(e.getId(), -6);
            EXPECT_STREQ(e.getMessage(), "Connection was closed.");
        }
    }
}

TEST_F(LoopbackTest, ReceiveTimeout)
{
    listen();
    YSocket client, peer;
    connectPair(client, peer);
    ASSERT_TRUE(peer.setRecvTimeout(100));
    char byte;
    const auto start = Clock::now();
    try {
        peer.read(&byte, 1, false);
        FAIL();
    } catch (const YSocketException& e) {
        EXPECT_EQ(e.getId(), -5);
        EXPECT_STREQ(e.getMessage(), "Read timeout");
    }
    // The bound lies a little under the 100 ms set, to leave room for timer rounding.
    EXPECT_GE(msSince(start), 90);

    YString line;
    // The timeout of 100 ms is still in force here. Unlike a closed peer, it reaches the caller as
    // an exception and not as false.
    EXPECT_THROW(peer.readln(line), YSocketException) << "a timeout in readln is raised again";
    EXPECT_EQ(peer.getHandle(), -1) << "... after closing the socket";
}

TEST_F(LoopbackTest, NonBlockingReadAndAccept)
{
    listen();
    YSocket client, peer;
    connectPair(client, peer);
    ASSERT_TRUE(peer.setNonBlocking(true));
    char buffer[4];
    // With nothing waiting, a non-blocking read gives 0. That cannot be mistaken for the end of
    // the connection, which raises an exception.
    EXPECT_EQ(peer.read(buffer, sizeof buffer, false), 0);

    client.write("abc");
    // Back to blocking mode, so that the read waits if the bytes have not arrived yet.
    ASSERT_TRUE(peer.setNonBlocking(false));
    EXPECT_EQ(peer.read(buffer, 3, true), 3) << "peek";
    EXPECT_EQ(peer.read(buffer, 3, false), 3) << "peeked bytes are still there";
    EXPECT_EQ(std::string(buffer, 3), "abc");

    ASSERT_TRUE(server.setNonBlocking(true));
    YSocket none;
    // With no client waiting, accept returns false at once and leaves the socket without a handle.
    EXPECT_FALSE(server.accept(none));
    EXPECT_EQ(none.getHandle(), -1);
}

TEST_F(LoopbackTest, WritelnSendsTheTextAndLF)
{
    listen();
    YSocket client, peer;
    connectPair(client, peer);
    peer.writeln("x");
    // writeln adds a bare LF, so a caller who wants CRLF supplies the CR in the text.
    peer.writeln(YString("y\r"));
    peer.write(YString("z"));
    // Without this close readAll would wait for more data.
    peer.close();
    EXPECT_EQ(readAll(client), "x\ny\r\nz");
}

TEST_F(LoopbackTest, WriteToAClosedPeerRaisesInsteadOfEndingTheProcess)
{
    listen();
    YSocket client, peer;
    connectPair(client, peer);
    peer.setShutdownMode(2);
    peer.close();
    std::string block(65536, 'x');
    try {
        // The first writes can still succeed, because the kernel takes the data before it learns
        // that the peer is gone. Up to 100 blocks of 64 KiB give the error time to show.
        for (int i = 0; i < 100; ++i)
            client.write(block.data(), block.size());
        FAIL() << "writes to a closed peer kept succeeding";
    } catch (const YSocketException& e) {
        EXPECT_EQ(e.getId(), -3);
        EXPECT_STREQ(e.getMessage(), "Cannot write into socket.");
    }
}

TEST_F(LoopbackTest, CloseFromAnotherThreadBreaksBlockingCalls)
{
    listen();
    YSocket client, peer;
    connectPair(client, peer);

    // The pause lets the main thread enter read first, so that close meets a call that is already
    // blocked.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.close();
    });
    char byte;
    const auto start = Clock::now();
    EXPECT_THROW(peer.read(&byte, 1, false), YSocketException);
    EXPECT_LT(msSince(start), 2000);
    closer.join();

    // The same for a listener: closing it must wake a blocked accept with an exception.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.close();
    });
    YSocket none;
    EXPECT_THROW(server.accept(none), YSocketException);
    stopper.join();
}

TEST_F(LoopbackTest, CopiesShareOneConnection)
{
    listen();
    YSocket client, peer;
    connectPair(client, peer);
    const int fd = peer.getHandle();
    {
        YSocket copy(peer);
        EXPECT_EQ(copy.getHandle(), fd);
        EXPECT_EQ(copy.getPort(), peer.getPort());
        copy.writeln("through the copy");
    }
    EXPECT_EQ(peer.getHandle(), -1) << "destroying a copy closes the connection for both";
    EXPECT_FALSE(isOpenDescriptor(fd));
    EXPECT_EQ(readAll(client), "through the copy\n");

    // The listener pattern: one socket object accepts again and again while
    // the connection it handed over lives on in a copy.
    YSocket acceptor, kept, c1, c2;
    connectPair(c1, acceptor);
    // The assignment makes kept share the connection, so the next accept into acceptor can drop
    // its own hold without closing the descriptor.
    kept = acceptor;
    connectPair(c2, acceptor);
    EXPECT_NE(kept.getHandle(), acceptor.getHandle());
    EXPECT_TRUE(isOpenDescriptor(kept.getHandle())) << "a new accept only lets go of the old connection";
    kept.writeln("one");
    acceptor.writeln("two");
    // Both server sides must be closed before readAll, which returns only at the end of the
    // connection.
    kept.close();
    acceptor.close();
    EXPECT_EQ(readAll(c1), "one\n");
    EXPECT_EQ(readAll(c2), "two\n");

    YSocket a, b;
    connectPair(a, b);
    // After this the descriptor no longer belongs to b, and the caller has to pass it on or close
    // it.
    const int detached = b.detachHandle();
    EXPECT_EQ(b.getHandle(), -1);
    EXPECT_TRUE(isOpenDescriptor(detached)) << "detach does not close";
    YSocket wrapped(detached);
    EXPECT_STREQ(wrapped.getIpAddressStr(), "127.0.0.1") << "a wrapped handle takes its local address";
    // A wrapped handle reports the local port, here the listener's; an accepted socket reports the
    // port of its peer.
    EXPECT_EQ(wrapped.getPort(), server.getPort());
}

TEST_F(LoopbackTest, PeerQueries)
{
    listen();
    YSocket c1, p1, c2, p2;
    connectPair(c1, p1);
    connectPair(c2, p2);
    // Each accepted socket carries its client's own port, so the two differ although the address
    // is the same.
    EXPECT_NE(p1.getPort(), p2.getPort());
    EXPECT_TRUE(p1.isSamePeerIP(p2));
    EXPECT_FALSE(p1.isSamePeerIP(YSocket()));

    YString address("unchanged"), port("unchanged");
    // Without a connection both output strings stay untouched.
    YSocket().getPeerName(address, port);
    EXPECT_STREQ(address, "unchanged");
    p1.getPeerName(address, port);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(std::stoi(std::string(port)), p1.getPort());

    EXPECT_TRUE(c1.isConnected());
    EXPECT_EQ(c1.getBytesRead(), 0ul);
    p1.write("1234");
    char buffer[4];
    c1.read(buffer, 4, false);
    EXPECT_EQ(c1.getBytesRead(), 4ul);
    c1.close();
    EXPECT_FALSE(c1.isConnected());
}

TEST_F(LoopbackTest, BindAndConnectFailures)
{
    listen();
    // The constructor does not bind, so the clash over the port shows up in bind alone.
    YServerSocket second("127.0.0.1", server.getPort(), true);
    try {
        second.bind();
        FAIL();
    } catch (const YSocketException& e) {
        EXPECT_EQ(e.getId(), -2);
        EXPECT_EQ(std::string(e.getMessage()), "Cannot bind to 127.0.0.1:" + std::to_string(server.getPort()));
        EXPECT_NE(e.getSysErrCode(), 0ul);
    }

    // Read before close, since the port is needed afterwards to reach an address where nobody
    // listens any more.
    const int port = server.getPort();
    server.close();
    YSocket client("127.0.0.1", port, true);
    try {
        client.connect();
        FAIL();
    } catch (const YSocketException& e) {
        // Bind and connect share the id -2, so the message is what tells them apart.
        EXPECT_EQ(e.getId(), -2);
        EXPECT_EQ(std::string(e.getMessage()), "Cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    EXPECT_FALSE(client.isConnected());
}

TEST_F(LoopbackTest, Ipv6AndIpv4ShareAPort)
{
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "::1 is not available";
    listen("::1");
    EXPECT_TRUE(server.isIPV6());
    YServerSocket v4("127.0.0.1", server.getPort(), true);
    EXPECT_NO_THROW(v4.bind()) << "the IPv6 listener accepts IPv6 only";

    YSocket client, peer;
    connectPair(client, peer);
    EXPECT_TRUE(peer.isIPV6());
    EXPECT_STREQ(peer.getIpAddressStr(), "::1");
    client.write("over six\r\n");
    YString line;
    ASSERT_TRUE(peer.readln(line));
    EXPECT_STREQ(line, "over six");
    YString address, port;
    peer.getPeerName(address, port);
    EXPECT_STREQ(address, "::1");

    YSocket c2, p2;
    connectPair(c2, p2);
    // The two clients use different ports; the comparison looks at the address alone.
    EXPECT_TRUE(peer.isSamePeerIP(p2));
    YSocket c3("127.0.0.1", v4.getPort(), true), p3;
    c3.connect();
    ASSERT_TRUE(v4.accept(p3));
    EXPECT_FALSE(peer.isSamePeerIP(p3)) << "different families";
}
