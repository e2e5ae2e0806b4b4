/*
 * Checks the bytes a response really puts on a connection: the head, the chunk framing, the
 * deflated body and the cases in which no body may follow. The fixture connects the response to
 * one end of a stream socket pair; a test writes, calls finish, and then takes everything from the
 * other end with received. The helpers body, unchunk and inflateRaw undo the layers in that order,
 * so the result can be compared with the original text.
 */
#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/runtime/UniversalSocket.h"

namespace {

// A response writing into one end of a socket pair; the test reads the other.
class WireFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        socket.init(ends[0]);
        peer = ends[1];
        response = std::make_unique<HTTPResponse>(&socket, nullptr);
    }

    void TearDown() override
    {
        // The response holds a pointer to the socket and is therefore destroyed before the socket
        // is closed.
        response.reset();
        socket.close();
        ::close(peer);
    }

    // Everything written so far (the response side is shut down first).
    std::string received()
    {
        ::shutdown(socket.getHandle(), SHUT_WR);
        std::string data;
        char buffer[65536];
        for (;;) {
            // The loop ends when read returns 0, which happens because the sending side was shut
            // down; without that, read would wait forever. Nothing can be sent afterwards, so the
            // response must be finished before this is called.
            ssize_t count = ::read(peer, buffer, sizeof(buffer));
            if (count <= 0) break;
            data.append(buffer, static_cast<size_t>(count));
        }
        return data;
    }

    // Cuts after the first empty line, so the text must contain a complete head.
    static std::string body(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }

    // Removes the chunked framing; fails on a framing error.
    static std::string unchunk(const std::string& framed)
    {
        std::string out;
        size_t pos = 0;
        for (;;) {
            // For "B\r\nhello world\r\n0\r\n\r\n" the size line "B" gives 11, the data runs from 3
            // to 13, its line end is at 14, and the next size line starts at 16.
            size_t lineEnd = framed.find("\r\n", pos);
            EXPECT_NE(lineEnd, std::string::npos);
            // EXPECT only records the failure and ASSERT cannot be used in a function that returns
            // a value, so the loop has to be left by hand before npos is used as a position.
            if (lineEnd == std::string::npos) return out;
            unsigned long size = std::stoul(framed.substr(pos, lineEnd - pos), nullptr, 16);
            pos = lineEnd + 2;
            if (size == 0) {
                // After the last chunk just the closing empty line may follow; trailer fields or
                // stray bytes fail here.
                EXPECT_EQ(framed.substr(pos), "\r\n");
                return out;
            }
            out += framed.substr(pos, size);
            pos += size;
            EXPECT_EQ(framed.substr(pos, 2), "\r\n");
            pos += 2;
        }
    }

    UniversalSocket socket;
    int peer = -1;
    std::unique_ptr<HTTPResponse> response;
};

// Inflates a raw deflate stream and hands back what follows it in trailer. The negative window
// size tells zlib to expect neither header nor checksum, so the checksum stays in the input and
// the caller can compare it.
std::string inflateRaw(const std::string& data, std::string& trailer)
{
    z_stream stream{};
    inflateInit2(&stream, -15);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Everything is inflated in one call, which works as long as the text fits the 1 MiB of out.
    int result = inflate(&stream, Z_FINISH);
    EXPECT_EQ(result, Z_STREAM_END);
    out.resize(stream.total_out);
    trailer = data.substr(stream.total_in);
    inflateEnd(&stream);
    return out;
}

}  // namespace

TEST_F(WireFixture, HeadAndSmallBodyInOneWriteAndLastChunk)
{
    response->setHeader("Connection", "keep-alive");
    response->writeBody("hello ", 6, false, false);
    response->writeBody("world", 5, false, false);
    response->finish();
    std::string wire = received();
    EXPECT_EQ(wire.find("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(body(wire), "B\r\nhello world\r\n0\r\n\r\n");
    // The count covers the 11 bytes of body and leaves out the head and the chunk framing.
    EXPECT_EQ(response->getBytesSent(), 11u);
    EXPECT_TRUE(response->keepAlive());
}

// Keep-alive without a length would normally mean chunks, but a 304 has no body. A last chunk sent
// here would be read by the client as the start of the next response.
TEST_F(WireFixture, NotModifiedEndsWithoutLastChunk)
{
    response->setHeader("Connection", "keep-alive");
    response->setStatus(HTTPStatus::NOT_MODIFIED);
    response->sendHeaders();
    response->finish();
    std::string wire = received();
    EXPECT_EQ(wire.find("HTTP/1.1 304 Not Modified\r\n"), 0u);
    EXPECT_EQ(body(wire), "");
}

TEST_F(WireFixture, BufferedDeflateEndsAsCompleteStream)
{
    std::string text;
    // This makes 158890 bytes, well above the size from which a response is deflated and still
    // within the buffer of inflateRaw.
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of some repeated text\n";
    response->allowCompression("deflate");
    response->acceptEncoding("deflate");
    response->setHeader("Content-Type", "text/plain");
    response->setHeader("Content-Length", std::to_string(text.size()).c_str());
    // The text is passed in 159 pieces, the last of 890 bytes, so the compressor has to carry its
    // state from one writeBody call to the next.
    for (size_t i = 0; i < text.size(); i += 1000) {
        std::string piece = text.substr(i, 1000);
        response->writeBody(piece.data(), piece.size(), false, false);
    }
    response->finish();
    std::string wire = received();
    EXPECT_NE(wire.find("Content-Encoding: deflate\r\n"), std::string::npos);
    EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
    std::string trailer;
    EXPECT_EQ(inflateRaw(unchunk(body(wire)), trailer), text);
    // The four bytes after the stream are the Adler-32 sum of the uncompressed text, highest byte
    // first.
    ASSERT_EQ(trailer.size(), 4u);
    uLong adler = adler32(1, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    unsigned long stored = 0;
    // The cast matters where char is signed: a byte such as 0xE4 would be widened to a negative
    // number and set all the higher bits.
    for (char byte : trailer) stored = (stored << 8) | static_cast<unsigned char>(byte);
    EXPECT_EQ(stored, adler);
}

TEST_F(WireFixture, ErrorPageWithCustomTextAndAfterTheHead)
{
    // An entry that is neither a path nor an address is used as the heading of the built-in page,
    // and the paragraph is then left out.
    response->getErrorDocuments().put(500, "Sorry");
    response->sendError(HTTPStatus::INTERNAL_SERVER_ERROR, "boom", true);
    response->finish();
    std::string page = body(received());
    EXPECT_NE(page.find("<title>500 Internal Server Error</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Sorry</h1>"), std::string::npos);
    EXPECT_EQ(page.find("<p>"), std::string::npos);
}

TEST_F(WireFixture, NoPageOnceTheHeadIsOut)
{
    response->setHeader("Content-Length", "4");
    // Writing directly sends the head at once. The later sendError can change neither the status
    // nor the promised length of 4, so it must not add a page.
    response->writeBody("part", 4, false, true);
    response->sendError(HTTPStatus::INTERNAL_SERVER_ERROR, "late", true);
    response->finish();
    EXPECT_EQ(body(received()), "part");
    EXPECT_EQ(response->getStatusCode(), 200u);
}

TEST_F(WireFixture, HeadRequestSendsNoBody)
{
    // The head still states the length the error page would have, while the page itself is held
    // back.
    response->setBodySuppressed(true);
    response->setHeader("Connection", "keep-alive");
    response->sendError(HTTPStatus::NOT_FOUND, "/missing", true);
    response->finish();
    std::string wire = received();
    EXPECT_NE(wire.find("Content-Length: "), std::string::npos);
    EXPECT_EQ(body(wire), "");
}

TEST_F(WireFixture, OldClientsGetNoChunksButTheEndOfTheConnection)
{
    HTTPRequest request(response.get(), nullptr);
    // HTTP/1.0 knows no chunks, so a body of unknown length ends with the connection, and the
    // keep-alive asked for below has to be overruled.
    request.version = 1.0f;
    response->setRequest(&request);
    response->setHeader("Connection", "keep-alive");
    response->writeBody("listing", 7, false, true);
    response->finish();
    std::string wire = received();
    EXPECT_EQ(wire.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(wire.find("keep-alive"), std::string::npos);
    EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(body(wire), "listing");
    EXPECT_FALSE(response->keepAlive());
}
