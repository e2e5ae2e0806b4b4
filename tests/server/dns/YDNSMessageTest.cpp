/*
 * Builds DNS messages byte by byte and checks how they are parsed, and how names are written and
 * skipped. The helpers produce a header and one complete question; the tests then append bytes or
 * patch the question count at index 5. Parsing yields the number of questions or -1, while writing
 * a name yields its length or 0. Offsets count from the start of the message, so the first
 * question is at 12.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/dns/YDNSMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The count is not tied to what follows, so a test can announce more questions than it appends. ID
// and flags are fixed.
Bytes header(uint16_t questions)
{
    return Bytes{0x12, 0x34, 0x01, 0x00, static_cast<uint8_t>(questions >> 8), static_cast<uint8_t>(questions), 0, 0, 0, 0, 0, 0};
}

void append(Bytes& message, std::initializer_list<uint8_t> bytes)
{
    message.insert(message.end(), bytes);
}

// "www.Test." type A class IN.
Bytes oneQuestion()
{
    Bytes message = header(1);
    append(message, {3, 'w', 'w', 'w', 4, 'T', 'e', 's', 't', 0, 0, 1, 0, 1});
    return message;
}

// The caller's array needs room for MAX_QUESTIONS entries, whatever count the message claims.
int parse(const Bytes& message, YDNSQuestion* questions)
{
    return YDNSMessage::parseQuestions(message.data(), static_cast<unsigned>(message.size()), questions);
}

} // namespace

TEST(YDNSMessage, ParsesQuestionsIntoLowerCaseDottedNames)
{
    Bytes message = oneQuestion();
    // A second question whose name points back at the first one's.
    append(message, {0xC0, 12, 0, 28, 0, 1});
    YDNSQuestion questions[YDNSMessage::MAX_QUESTIONS];
    // The helper announced one question; without this patch the second would not be read.
    message[5] = 2;
    ASSERT_EQ(parse(message, questions), 2);
    EXPECT_STREQ(questions[0].name, "www.test.");
    EXPECT_EQ(questions[0].type, 1);
    EXPECT_EQ(questions[0].qclass, 1);
    EXPECT_EQ(questions[0].offset, 12u);
    // 1 + 3 for "www", 1 + 4 for "Test" and the closing zero make 10 bytes. With 4 more for type
    // and class, the second question starts at 12 + 14 = 26.
    EXPECT_EQ(questions[0].wireNameLength, 10u);
    EXPECT_EQ(questions[0].wireName[5], 'T');  // the wire form keeps the case
    EXPECT_STREQ(questions[1].name, "www.test.");
    EXPECT_EQ(questions[1].type, 28);
    EXPECT_EQ(questions[1].offset, 26u);
}

TEST(YDNSMessage, TheRootNameIsADot)
{
    Bytes message = header(1);
    append(message, {0, 0, 2, 0, 1});
    YDNSQuestion questions[YDNSMessage::MAX_QUESTIONS];
    ASSERT_EQ(parse(message, questions), 1);
    EXPECT_STREQ(questions[0].name, ".");
}

TEST(YDNSMessage, MalformedMessagesDoNotParse)
{
    struct Case {
        const char* what;
        Bytes message;
    };
    // All four questions are really present, so the refusal is due to their number and not to
    // missing bytes.
    Bytes fourQuestions = oneQuestion();
    fourQuestions[5] = 4;
    for (int i = 0; i < 3; ++i)
        append(fourQuestions, {1, 'a', 0, 0, 1, 0, 1});
    Bytes labelPastEnd = header(1);
    append(labelPastEnd, {10, 'a', 'b'});
    // The pointer at 14 leads back to the label at 12. It does point backwards, so a check of
    // direction from the pointer's own place would not end this loop.
    Bytes pointerLoop = header(1);
    append(pointerLoop, {1, 'a', 0xC0, 12, 0, 1, 0, 1});
    Bytes selfPointer = header(1);
    append(selfPointer, {0xC0, 12, 0, 1, 0, 1});
    // Offset 20 holds a valid name, "a", so the direction is the sole reason to refuse it.
    Bytes forwardPointer = header(1);
    append(forwardPointer, {0xC0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0});
    Bytes pointerPastEnd = header(1);
    append(pointerPastEnd, {0xC0});
    // The top two bits of 0x41 are 01, which is neither a plain label (00) nor a pointer (11).
    Bytes reservedLabel = header(1);
    append(reservedLabel, {0x41, 'a', 0, 0, 1, 0, 1});
    Bytes shortTypeAndClass = header(1);
    append(shortTypeAndClass, {1, 'a', 0, 0, 1, 0});
    Bytes countBeyondData = oneQuestion();
    countBeyondData[5] = 2;
    Bytes longName = header(1);
    // Each label has the permitted 63 bytes, but five of them with their length bytes and the
    // final zero take 321.
    for (int i = 0; i < 5; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'x');
    }
    append(longName, {0, 0, 1, 0, 1});

    const std::vector<Case> cases = {
        {"empty datagram", {}},
        {"one byte", {0x12}},
        {"truncated header", {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0}},
        {"four questions", fourQuestions},
        {"label running past the end", labelPastEnd},
        {"pointer loop", pointerLoop},
        {"pointer to itself", selfPointer},
        {"pointer forwards", forwardPointer},
        {"pointer cut off", pointerPastEnd},
        {"reserved label kind", reservedLabel},
        {"type and class cut off", shortTypeAndClass},
        {"more questions counted than present", countBeyondData},
        {"name over 255 bytes", longName},
    };
    for (const Case& c : cases) {
        YDNSQuestion questions[YDNSMessage::MAX_QUESTIONS];
        EXPECT_EQ(parse(c.message, questions), -1) << c.what;
    }
}

TEST(YDNSMessage, WritesDottedNamesAsLabels)
{
    uint8_t out[300];
    ASSERT_EQ(YDNSMessage::writeName("mx1.test", out, sizeof out), 10u);
    // The expected string gets an explicit length because it ends in a zero byte, which would
    // otherwise be cut off.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), std::string("\3mx1\4test\0", 10));
    EXPECT_EQ(YDNSMessage::writeName("mx1.test.", out, sizeof out), 10u);
    EXPECT_EQ(YDNSMessage::writeName(".", out, sizeof out), 1u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(YDNSMessage::writeName("", out, sizeof out), 1u);

    // A written name takes at least one byte, so 0 is free to mean failure: here an empty label,
    // then one of 64 bytes, then a short buffer.
    EXPECT_EQ(YDNSMessage::writeName("a..b", out, sizeof out), 0u);
    EXPECT_EQ(YDNSMessage::writeName(".a", out, sizeof out), 0u);
    EXPECT_EQ(YDNSMessage::writeName(std::string(64, 'x').c_str(), out, sizeof out), 0u);
    EXPECT_EQ(YDNSMessage::writeName("mx1.test", out, 9), 0u);  // no room for the zero byte
}

TEST(YDNSMessage, SkipNameStopsAtAPointerAndRefusesRunaways)
{
    const uint8_t message[] = {1, 'a', 0xC0, 0, 1, 'b', 5, 'x'};
    unsigned pos = 0;
    EXPECT_TRUE(YDNSMessage::skipName(message, sizeof message, pos));
    // The pointer's two bytes are passed over but not followed, so the position ends right behind
    // them.
    EXPECT_EQ(pos, 4u);
    pos = 4;
    // From 4 on, the label "b" is fine, but the next one claims 5 bytes where a single one is
    // left.
    EXPECT_FALSE(YDNSMessage::skipName(message, sizeof message, pos));
}
