/*
 * Builds FastCGI answers in memory and feeds them to an FCGIRecordReader, checking the output
 * passed to its sink, the number of bytes it consumed and whether it saw the end. Answers are cut
 * at every position, because a socket may deliver a record header, its content or its padding in
 * parts. The consumed count shows that the reader stops at the end of the answer and leaves later
 * bytes alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/scripts/FCGIRecordReader.h"

namespace {

// Appends whatever it is given, so the result does not depend on how many calls the reader splits
// a record into.
class CollectOutput : public FCGIRecordReader::OutputSink {
public:
    void onOutput(const char* data, unsigned long length) override { text.append(data, length); }
    std::string text;
};

void appendRecord(std::string& out, unsigned char type, const std::string& content, unsigned char padding)
{
    unsigned char head[FCGIRecord::HEADER_SIZE];
    FCGIRecord::encodeHeader(head, static_cast<FCGIRecord::Type>(type), static_cast<unsigned>(content.size()));
    // encodeHeader() writes a padding length of 0, so the byte is set by hand to match the padding
    // appended below.
    head[6] = padding;
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out.append(content);
    out.append(padding, '\0');
}

struct Outcome {
    std::string output;
    unsigned long used = 0;
    bool finished = false;
};

// Feeds the answer in two pieces, cut at cut.
Outcome feedSplit(const std::string& answer, unsigned long cut)
{
    CollectOutput sink;
    FCGIRecordReader reader(sink);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(answer.data());
    Outcome outcome;
    outcome.used = reader.feed(bytes, cut);
    // Fewer bytes than offered means the reader reached the end inside the first piece. The second
    // piece is then held back and used is already the total.
    if (outcome.used == cut)
        outcome.used += reader.feed(bytes + cut, answer.size() - cut);
    outcome.output = sink.text;
    outcome.finished = reader.isFinished();
    return outcome;
}

}  // namespace

TEST(FCGIRecordReaderTest, RecordsSplitAtEveryByteGiveTheSameOutputAndStopAtTheEnd)
{
    std::string answer;
    appendRecord(answer, FCGIRecord::STDOUT, "Content-Type: text/plain\r\n\r\nhel", 5);
    appendRecord(answer, FCGIRecord::STDERR, "a warning", 7);
    appendRecord(answer, FCGIRecord::STDOUT, "lo", 0);
    appendRecord(answer, FCGIRecord::STDOUT, "", 0);
    appendRecord(answer, FCGIRecord::END_REQUEST, std::string(8, '\0'), 0);
    // The empty output record already ends the answer, so the end-request record of 8 header and 8
    // body bytes stays unconsumed.
    const unsigned long endOfOutput = answer.size() - FCGIRecord::HEADER_SIZE - 8;
    answer += "trailing bytes of nobody";

    for (unsigned long cut = 0; cut <= answer.size(); ++cut) {
        Outcome outcome = feedSplit(answer, cut);
        EXPECT_EQ("Content-Type: text/plain\r\n\r\nhello", outcome.output) << "cut at " << cut;
        EXPECT_TRUE(outcome.finished) << "cut at " << cut;
        EXPECT_EQ(endOfOutput, outcome.used) << "cut at " << cut;
    }
}

TEST(FCGIRecordReaderTest, EndRequestRecordEndsTheAnswerWithoutAnEmptyOutputRecord)
{
    std::string answer;
    appendRecord(answer, FCGIRecord::STDOUT, "body", 3);
    appendRecord(answer, FCGIRecord::END_REQUEST, std::string(8, '\0'), 0);
    const unsigned long endHeaderEnd = answer.size() - 8;  // the end record's body is not read
    answer += std::string(16, 'x');
    for (unsigned long cut = 0; cut <= answer.size(); ++cut) {
        Outcome outcome = feedSplit(answer, cut);
        EXPECT_EQ("body", outcome.output);
        EXPECT_TRUE(outcome.finished);
        EXPECT_EQ(endHeaderEnd, outcome.used);
    }
}

TEST(FCGIRecordReaderTest, AnAnswerCutShortHandsOutWhatArrivedAndIsNotFinished)
{
    std::string answer;
    // 40000 + 25535 = 65535 bytes, the largest content a 16-bit length can state.
    appendRecord(answer, FCGIRecord::STDOUT, std::string(40000, 'a') + std::string(25535, 'b'), 200);
    // The 300 bytes removed are the 200 of padding and the last 100 of content, so 65435 bytes of
    // output remain.
    answer.resize(answer.size() - 300);  // the server went away inside the content
    CollectOutput sink;
    FCGIRecordReader reader(sink);
    EXPECT_EQ(answer.size(), reader.feed(reinterpret_cast<const unsigned char*>(answer.data()), answer.size()));
    EXPECT_FALSE(reader.isFinished());
    EXPECT_EQ(FCGIRecord::MAX_CONTENT - 100, sink.text.size());
}
