/*
 * Feeds chunked request bodies to ChunkedBodyDecoder from a string and checks the decoded bytes,
 * the completion flag and the refusal of malformed input. StringSource plays the connection and
 * can hand out data in tiny pieces, so the decoder has to carry its state from one read to the
 * next. The helper decode() drains the decoder and reports whether the end of the body was seen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "server/http/ChunkedBodyDecoder.h"
#include "server/http/HTTPHeaderException.h"

namespace {

// Encoded bytes from a string, handed out in reads of at most `step` bytes
// (lines as a socket gives them: up to LF, CR dropped).
class StringSource : public ChunkedBodyDecoder::Source {
public:
    StringSource(std::string data, unsigned long step) : data(std::move(data)), step(step) {}
    int read(void* buffer, unsigned long size) override
    {
        // The smallest of three limits applies: the caller's buffer, the step and the bytes left.
        // Once the data is used up the count is 0, which reads as end of input.
        unsigned long count = std::min({size, step, static_cast<unsigned long>(data.size() - position)});
        data.copy(static_cast<char*>(buffer), count, position);
        position += count;
        return static_cast<int>(count);
    }
    bool readLine(YString& line, unsigned long maxLength, bool& overflow) override
    {
        line.clear();
        overflow = false;
        if (position >= data.size()) return false;
        while (position < data.size() && data[position] != '\n') {
            // Tested before appending, so the line never grows beyond maxLength. An overlong line
            // returns true with overflow set, because false already means that no input is left.
            if (line.length() >= maxLength) {
                overflow = true;
                return true;
            }
            // Going through unsigned char keeps bytes above 127 from turning into negative values.
            if (data[position] != '\r') line.append(static_cast<int>(static_cast<unsigned char>(data[position])));
            ++position;
        }
        ++position;
        return true;
    }

private:
    std::string data;
    unsigned long step;
    unsigned long position = 0;
};

// Decodes everything; complete tells whether the last chunk arrived.
std::string decode(const std::string& encoded, unsigned long step, bool& complete)
{
    StringSource source(encoded, step);
    ChunkedBodyDecoder decoder;
    std::string out;
    // Smaller than the 26-byte chunk used below, so one chunk has to be delivered over several
    // read() calls.
    char buffer[7];
    // The loop stops at the first result that is not positive. That alone does not tell a finished
    // body from one cut short, hence the isComplete() query.
    for (int got; (got = decoder.read(source, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    complete = decoder.isComplete();
    EXPECT_EQ(decoder.getDecodedLength(), out.size());
    return out;
}

}  // namespace

TEST(ChunkedBodyDecoder, DecodesChunksWithExtensionsAndTrailers)
{
    // 1A is hexadecimal for 26, the length of the alphabet. NEXT lies behind the blank line that
    // ends the trailers and must not appear in the output.
    const std::string encoded =
        "5;name=value\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\nNEXT";
    for (unsigned long step : {1UL, 3UL, 1000UL}) {
        bool complete = false;
        EXPECT_EQ(decode(encoded, step, complete), "helloabcdefghijklmnopqrstuvwxyz") << step;
        EXPECT_TRUE(complete);
    }
}

TEST(ChunkedBodyDecoder, ABodyThatBreaksOffIsIncomplete)
{
    // The last body has its zero chunk but lacks the blank line after the trailers, so it still
    // counts as incomplete.
    for (const char* encoded : {"", "5\r\nhel", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n"}) {
        bool complete = true;
        decode(encoded, 4, complete);
        EXPECT_FALSE(complete) << encoded;
    }
}

TEST(ChunkedBodyDecoder, MalformedBodiesAreRefused)
{
    const std::string longLine(ChunkedBodyDecoder::MAX_LINE_LENGTH + 1, '1');
    // These cover a non-hexadecimal size, an empty size line, data not followed by a line end, a
    // negative size, a size that is too large and a line one character over the limit.
    for (const std::string& encoded : {std::string("zz\r\n"), std::string("\r\n"), std::string("5\r\nhelloX\r\n"),
                                       std::string("-5\r\nhello\r\n"), std::string("10000000000000\r\n"),
                                       longLine + "\r\n"}) {
        bool complete = false;
        try {
            decode(encoded, 100, complete);
            ADD_FAILURE() << "accepted " << encoded.substr(0, 40);
        } catch (const HTTPHeaderException& e) {
            EXPECT_EQ(e.getStatus().getCode(), 400u);
            EXPECT_STREQ(static_cast<const char*>(e.getMessage()), "Malformed chunked request body.");
        }
    }
}

TEST(ChunkedBodyDecoder, ChunkSizeLines)
{
    uint64_t size = 0;
    EXPECT_TRUE(ChunkedBodyDecoder::parseChunkSize("ff", size));
    EXPECT_EQ(size, 255u);
    // Blanks may stand between the size and the extension, but a second number after a blank is
    // refused, as "12 34" shows below.
    EXPECT_TRUE(ChunkedBodyDecoder::parseChunkSize("0A ; ext", size));
    EXPECT_EQ(size, 10u);
    EXPECT_FALSE(ChunkedBodyDecoder::parseChunkSize("", size));
    EXPECT_FALSE(ChunkedBodyDecoder::parseChunkSize("0x10", size));
    EXPECT_FALSE(ChunkedBodyDecoder::parseChunkSize("12 34", size));
}
