/*
 * Runs UniversalSocket against a real loopback peer and checks how it splits input into lines,
 * what it keeps buffered, and how it reports overflow, end of input and timeout. Connection
 * supplies an accepted server socket and a plain client for the tests to drive. Two tests hand the
 * accepted connection to a second socket with attach, the way a worker would take it over. For TLS
 * the order is setupTls, attach, then acceptTls, after which the same line calls work on decrypted
 * data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/runtime/RuntimeTestDirectory.h"
#include "server/runtime/SSLCertificateStore.h"
#include "server/runtime/SSLContext.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YServerSocket.h"

namespace {

// A loopback connection: client is a plain socket, server an accepted UniversalSocket.
struct Connection {
    // Port 0 lets the system choose a free port, so the client can learn it only after bind. The
    // connect returns before accept is called, because the system completes the handshake for a
    // listening socket; one thread is therefore enough.
    Connection()
    {
        listener.init("127.0.0.1", 0, true);
        listener.bind();
        client.init("127.0.0.1", listener.getPort(), true);
        client.connect();
        // An ASSERT cannot stand here, since it returns from the function and constructors do not
        // allow that.
        EXPECT_TRUE(listener.accept(server));
    }
    void send(const std::string& bytes) { client.write(bytes.data(), bytes.size()); }

    YServerSocket listener;
    YSocket client;
    UniversalSocket server;
};

std::string str(const YString& s)
{
    // Passing the length keeps a NUL byte inside the text, which a plain C string conversion would
    // cut at.
    return std::string(static_cast<const char*>(s), s.length());
}

TEST(UniversalSocket, LinesDropCarriageReturnsAndLeaveTheRestForRead)
{
    Connection c;
    // The carriage return inside "a\rb" is dropped as well as those at the line ends, so the
    // second line reads "Host: ab".
    c.send("GET / HTTP/1.1\r\nHost: a\rb\r\n\r\nBODY");
    YString line;
    ASSERT_TRUE(c.server.readln(line));
    EXPECT_EQ(str(line), "GET / HTTP/1.1");
    ASSERT_TRUE(c.server.readln(line));
    EXPECT_EQ(str(line), "Host: ab");
    ASSERT_TRUE(c.server.readln(line));
    EXPECT_EQ(str(line), "");
    char body[16] = {};
    EXPECT_EQ(c.server.read(body, 2, true), 2);  // peek leaves the bytes
    EXPECT_EQ(c.server.read(body, sizeof body, false), 4);
    EXPECT_EQ(std::string(body, 4), "BODY");
}

TEST(UniversalSocket, LongLinesAndLinesSplitAcrossReads)
{
    Connection c;
    // The line comes in pieces, and its CR and LF arrive 50 ms apart. The CR must still not count:
    // the length stays 40000, and the LF must not show up as an extra empty line before "next".
    const std::string longLine(40000, 'x');
    std::thread sender([&] {
        c.send(longLine.substr(0, 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.send(longLine.substr(100) + "\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.send("\nnext\n");
    });
    YString line;
    ASSERT_TRUE(c.server.readln(line));
    EXPECT_EQ(line.length(), longLine.size());
    ASSERT_TRUE(c.server.readln(line));
    EXPECT_EQ(str(line), "next");
    sender.join();
}

TEST(UniversalSocket, BoundedLineReportsOverflowAndKeepsTheRest)
{
    Connection c;
    c.send("abcdefghij\r\nok\n");
    YString line;
    bool overflow = false;
    // The bound of 4 cuts the ten characters after "abcd". The other six stay for the next call,
    // which returns "efghij" and resets the overflow flag.
    ASSERT_TRUE(c.server.readln(line, 4, overflow));
    EXPECT_TRUE(overflow);
    EXPECT_EQ(str(line), "abcd");
    ASSERT_TRUE(c.server.readln(line, 100, overflow));
    EXPECT_FALSE(overflow);
    EXPECT_EQ(str(line), "efghij");
    ASSERT_TRUE(c.server.readln(line, 2, overflow));
    EXPECT_FALSE(overflow);  // exactly the bound
    EXPECT_EQ(str(line), "ok");
}

TEST(UniversalSocket, PeerCloseGivesTheTextAndFalse)
{
    Connection c;
    c.send("abc");
    c.client.close();
    YString line;
    // False means the input ended before a line feed, yet the text so far is still delivered. The
    // second call shows that line is emptied, not left with the old "abc".
    EXPECT_FALSE(c.server.readln(line));
    EXPECT_EQ(str(line), "abc");
    EXPECT_FALSE(c.server.readln(line));
    EXPECT_EQ(str(line), "");
}

TEST(UniversalSocket, ReceiveTimeoutIsRaisedAgain)
{
    Connection c;
    c.server.setRecvTimeout(100);
    YString line;
    try {
        c.server.readln(line);
        FAIL() << "no exception";
    } catch (const YSocketException& e) {
        // The id tells a timeout apart from a peer that closed, which gives false without an
        // exception.
        EXPECT_EQ(e.getId(), -5);
    }
}

TEST(UniversalSocket, AttachMovesTheConnectionAndItsBufferedBytes)
{
    Connection c;
    // Both lines are sent at once, so reading the first may already pull "second" into the buffer
    // of c.server; attach has to carry those bytes over or they would be lost.
    c.send("first\nsecond\n");
    YString line;
    ASSERT_TRUE(c.server.readln(line));
    c.server.getConnectionInfo().text = "origin";
    UniversalSocket worker;
    worker.attach(c.server, 0);
    // The old socket gives up its descriptor, so only the worker owns the connection from here on.
    EXPECT_EQ(c.server.getHandle(), -1);
    EXPECT_EQ(c.server.getBufferedCount(), 0u);
    EXPECT_EQ(str(worker.getConnectionInfo().text), "origin");
    ASSERT_TRUE(worker.readln(line));
    EXPECT_EQ(str(line), "second");
    worker.writeln("reply");
    char buffer[16] = {};
    // On this plain connection writeln adds a single LF: 5 + 1 = 6 bytes. The TLS test sees CR LF
    // instead.
    EXPECT_EQ(c.client.read(buffer, sizeof buffer, false), 6);
    EXPECT_EQ(std::string(buffer, 6), "reply\n");
}

// The server side of a TLS connection over a self-signed pair; the client
// side is plain OpenSSL on the client socket's descriptor.
TEST(UniversalSocket, TlsLinesAndCloseNotify)
{
    RuntimeTestDirectory dir;
    const auto created = SSLCertificateStore::createSelfSigned("localhost", "cfg/ssl/key/t.key", "cfg/ssl/t.crt");
    ASSERT_TRUE(created.keyWritten && created.certificateWritten);
    SSLContext context;
    context.loadCertificate("cfg/ssl/t.crt", "cfg/ssl/key/t.key");

    Connection c;
    // The handshake needs both sides at the same time: SSL_connect blocks until acceptTls answers,
    // so the client needs its own thread.
    std::thread client([&] {
        SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(clientContext);
        SSL_set_fd(ssl, c.client.getHandle());
        ASSERT_EQ(SSL_connect(ssl), 1);
        const char request[] = "abc\r\nx\ry\r\ntail";
        // The size less one leaves out the terminating NUL, which would otherwise end up in
        // "tail".
        SSL_write(ssl, request, sizeof request - 1);
        // Text and line end come as two records.
        std::string reply;
        char buffer[32];
        while (reply.size() < 6) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            reply.append(buffer, n);
        }
        EXPECT_EQ(reply, "pong\r\n");
        // This sends the close notify that the server's last readln waits for, so it must come
        // before the descriptor is closed.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(clientContext);
        ERR_clear_error();
        c.client.close();
    });

    UniversalSocket worker;
    worker.setupTls(context);
    worker.attach(c.server, 1);
    ASSERT_TRUE(worker.acceptTls());
    EXPECT_TRUE(worker.isTls());
    YString line;
    ASSERT_TRUE(worker.readln(line));
    EXPECT_EQ(str(line), "abc");
    ASSERT_TRUE(worker.readln(line));
    EXPECT_EQ(str(line), "xy");
    EXPECT_EQ(worker.writeln("pong"), 6);
    EXPECT_FALSE(worker.readln(line));  // the client's close notify ends "tail"
    EXPECT_EQ(str(line), "tail");
    client.join();
    EXPECT_EQ(worker.closeTls(false), 0);
    EXPECT_TRUE(worker.isTls());  // kept for a next setupTls

    // The next connection handed over without TLS is plain.
    Connection plain;
    plain.send("plain\n");
    // The same worker is used again: the 0 makes this connection plain although the TLS setup from
    // before is still held.
    worker.attach(plain.server, 0);
    EXPECT_FALSE(worker.isTls());
    ASSERT_TRUE(worker.readln(line));
    EXPECT_EQ(str(line), "plain");
}

} // namespace
