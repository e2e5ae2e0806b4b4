#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "server/http/ConnectionBodySource.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/RequestBodyReader.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YSocketException.h"

namespace {

// A connection as a socket pair: the server reads from `socket`, the test
// plays the client on the other end.
class Wire {
public:
    Wire()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair");
        socket.init(ends[0]);
        peer = ends[1];
    }
    ~Wire()
    {
        if (writer.joinable()) writer.join();
        socket.close();
        ::close(peer);
    }

    // The client sends data (from a thread: it may exceed the socket's
    // buffer), then ends its side when closeAfter.
    void clientSends(std::string data, bool closeAfter)
    {
        writer = std::thread([this, data = std::move(data), closeAfter] {
            for (size_t at = 0; at < data.size();) {
                ssize_t sent = ::write(peer, data.data() + at, data.size() - at);
                if (sent <= 0) break;
                at += static_cast<size_t>(sent);
            }
            if (closeAfter) ::shutdown(peer, SHUT_WR);
        });
    }

    // What the server side wrote to the client so far.
    std::string sentToClient()
    {
        std::string data;
        char buffer[256];
        for (;;) {
            ssize_t count = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (count <= 0) break;
            data.append(buffer, static_cast<size_t>(count));
        }
        return data;
    }

    UniversalSocket socket;

private:
    int peer = -1;
    std::thread writer;
};

std::string readAll(RequestBodyReader& body)
{
    std::string out;
    char buffer[1000];
    for (int got; (got = body.read(buffer, sizeof(buffer))) > 0;) out.append(buffer, static_cast<size_t>(got));
    return out;
}

// An HTTP/1 request body over a Wire.
class BodyFixture : public ::testing::Test {
protected:
    Wire wire;
    HTTPRequest request{nullptr, nullptr};
    ConnectionBodySource source{wire.socket, request};
    RequestBodyReader body{source, request};
};

TEST_F(BodyFixture, ALengthDelimitedBodyLeavesTheNextRequestUnread)
{
    request.contentLength = 5;
    wire.clientSends("helloGET / HTTP/1.1\r\n", false);
    char first;
    EXPECT_EQ(body.read(&first, 1), 1);
    // The socket received more than the body: only the body counts.
    EXPECT_EQ(body.available(), 4u);
    EXPECT_FALSE(body.isComplete());
    EXPECT_EQ(first + readAll(body), "hello");
    EXPECT_TRUE(body.isComplete());
    EXPECT_EQ(body.getBytesRead(), 5);
    EXPECT_EQ(body.available(), 0u);
    char next[5];
    EXPECT_EQ(wire.socket.read(next, sizeof(next), false), 5);
    EXPECT_EQ(std::string(next, 5), "GET /");
}

TEST_F(BodyFixture, ContinueGoesOutOnceBeforeTheFirstRead)
{
    request.contentLength = 4;
    request.expectContinue = true;
    EXPECT_TRUE(body.isRefused());
    wire.clientSends("data", false);
    char piece[2];
    EXPECT_EQ(body.read(piece, sizeof(piece)), 2);
    EXPECT_EQ(body.read(piece, sizeof(piece)), 2);
    EXPECT_EQ(wire.sentToClient(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_FALSE(body.startAnswer());
    EXPECT_FALSE(body.isRefused());
}

TEST_F(BodyFixture, NoContinueOnceTheAnswerStarted)
{
    request.contentLength = 4;
    request.expectContinue = true;
    EXPECT_TRUE(body.startAnswer());
    wire.clientSends("data", false);
    EXPECT_EQ(readAll(body), "data");
    EXPECT_EQ(wire.sentToClient(), "");
    EXPECT_FALSE(body.isRefused());
}

// collect over the connection: each row a chunked body as the client sends
// it (the client then closes its side), the limit, and either the body that
// results or the status of the refusal.
TEST(RequestBodyReader, CollectingChunkedBodies)
{
    const std::string large(RequestBodyReader::MAX_BODY_IN_MEMORY + 1000, 'x');
    char largeSize[32];
    std::snprintf(largeSize, sizeof(largeSize), "%zX", large.size());
    // status: 0 when the body is collected, else the refusal's status, or
    // PEER_GONE for a connection that ends inside a chunk's data (the socket
    // reports it).
    constexpr unsigned PEER_GONE = 1;
    struct Row {
        const char* what;
        std::string wire;
        int64_t limit;
        std::string body;
        unsigned status;
    };
    const Row rows[] = {
        {"chunks and a trailer", "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n", 100, "hello world", 0},
        {"no data at all", "0\r\n\r\n", 100, "", 0},
        {"exactly the limit", "5\r\nhello\r\n0\r\n\r\n", 5, "hello", 0},
        {"larger than memory: spooled", std::string(largeSize) + "\r\n" + large + "\r\n0\r\n\r\n", 1 << 20, large, 0},
        {"one byte over the limit", "6\r\nhello!\r\n0\r\n\r\n", 5, "", 413},
        {"ends before the last chunk", "5\r\nhello\r\n", 100, "", 400},
        {"ends in the trailer", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n", 100, "", 400},
        {"ends inside a chunk", "5\r\nhel", 100, "", PEER_GONE},
        {"no size line", "zz\r\nhello\r\n0\r\n\r\n", 100, "", 400},
        {"chunk without its line end", "5\r\nhelloX\r\n0\r\n\r\n", 100, "", 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Wire connectionWire;
        HTTPRequest chunked(nullptr, nullptr);
        chunked.chunkedBody = true;
        chunked.headers.put("TRANSFER-ENCODING", "chunked");
        ConnectionBodySource connection(connectionWire.socket, chunked);
        RequestBodyReader reader(connection, chunked);
        connectionWire.clientSends(row.wire, true);
        try {
            reader.collect(row.limit);
            ASSERT_EQ(row.status, 0u);
            EXPECT_EQ(chunked.contentLength, static_cast<int64_t>(row.body.size()));
            EXPECT_STREQ(chunked.getHeader("CONTENT-LENGTH"), std::to_string(row.body.size()).c_str());
            EXPECT_EQ(chunked.headers.get("TRANSFER-ENCODING"), nullptr);
            EXPECT_EQ(reader.available(), row.body.size());
            EXPECT_EQ(readAll(reader), row.body);
            EXPECT_TRUE(reader.isComplete());
            EXPECT_FALSE(chunked.closeConnection);
        } catch (const HTTPHeaderException& e) {
            EXPECT_EQ(e.getStatus().getCode(), row.status);
            EXPECT_TRUE(chunked.closeConnection);
        } catch (const YSocketException& e) {
            EXPECT_EQ(row.status, PEER_GONE);
            EXPECT_EQ(e.getId(), YSocketException::CLOSED);
        }
    }
}

}  // namespace
