#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "server/http/HTTPResponse.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/time/YDate.h"
#include "ybase/time/YTimeZone.h"

namespace {

// A response writing into a packet socket pair: every system call of the
// response arrives as one packet, so the test sees how the bytes were grouped.
class SendsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        socket.init(ends[0]);
        peer = ends[1];
        response = std::make_unique<HTTPResponse>(&socket, nullptr);
    }

    void TearDown() override
    {
        response.reset();
        socket.close();
        ::close(peer);
    }

    std::vector<std::string> packets()
    {
        ::shutdown(socket.getHandle(), SHUT_WR);
        std::vector<std::string> all;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            ssize_t count = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (count <= 0) break;
            all.emplace_back(buffer.data(), static_cast<size_t>(count));
        }
        return all;
    }

    static bool endsWith(const std::string& text, const std::string& tail)
    {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    UniversalSocket socket;
    int peer = -1;
    std::unique_ptr<HTTPResponse> response;
};

}  // namespace

// Buffered output (a script's) leaves with its head and, when chunked, with the
// last chunk, in a single write from finish.
TEST_F(SendsFixture, BufferedBodyLeavesInOneWrite)
{
    response->setHeader("Connection", "keep-alive");
    response->writeBody("hello", 5, false, false);
    response->writeBody(" world", 6, false, false);
    response->finish();
    std::vector<std::string> sent = packets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_TRUE(endsWith(sent[0], "\r\n\r\nB\r\nhello world\r\n0\r\n\r\n")) << sent[0];
    EXPECT_TRUE(response->keepAlive());
}

TEST_F(SendsFixture, BufferedBodyWithLengthLeavesInOneWrite)
{
    response->setHeader("Content-Length", "5");
    response->writeBody("hello", 5, false, false);
    response->finish();
    std::vector<std::string> sent = packets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(endsWith(sent[0], "Content-Length: 5\r\nConnection: close\r\n\r\nhello")) << sent[0];
}

// A piece written directly goes out at once; what finish adds (the chunk's
// closing line and the last chunk) follows in one more write.
TEST_F(SendsFixture, DirectPieceThenFinish)
{
    response->setHeader("Connection", "keep-alive");
    response->writeBody("abc", 3, false, true);
    response->finish();
    std::vector<std::string> sent = packets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(endsWith(sent[0], "\r\n\r\n3\r\nabc"));
    EXPECT_EQ(sent[1], "\r\n0\r\n\r\n");
}

TEST(HTTPDate, SameTextAsTheDateClass)
{
    EXPECT_STREQ(static_cast<const char*>([] {
                     YString out;
                     HTTPResponse::formatHTTPDate(1709625849, out);
                     return out;
                 }()),
                 "Tue, 05 Mar 2024 08:04:09 GMT");
    YDate date;
    date.setDefaultTimeZone(YTimeZone("GMT", 0));
    // 1970 to past 2400, with a stride that meets every weekday, month, leap
    // day and time of day; plus the ends of centuries.
    std::vector<uint64_t> times = {0, 951782400, 951868799, 4107542399, 4107542400, 13574563200, 253402300799};
    for (uint64_t t = 0; t < 13700000000ull; t += 86400ull * 29 + 3671) times.push_back(t);
    for (uint64_t t : times) {
        date.setTime(t);
        YString expected = date.format("%D, %d %M %Y %H:%i:%s GMT");
        YString actual;
        HTTPResponse::formatHTTPDate(t, actual);
        ASSERT_STREQ(static_cast<const char*>(actual), static_cast<const char*>(expected)) << t;
    }
}
