/*
 * Checks printf-style formatting into strings, numbers kept as text with their type, and splitting
 * text into tokens. The formatting tests compare getBufLength as well as the text, because the
 * buffer a string already owns decides how much of the result is kept. The tokenizer tests read
 * through a cursor inside the tokenizer, so the order of parse and read calls matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ybase/text/YFormattedString.h"
#include "ybase/text/YNumberString.h"
#include "ybase/text/YStringTokenizer.h"

TEST(YFormattedString, FormatsIntoAFixedBufferAndCutsAt1024Bytes)
{
    std::string longText(2000, 'x');
    YFormattedString s("%s", longText.c_str());
    EXPECT_EQ(s.length(), 1024u);
    // 1024 characters plus the terminator. The short text below gets the same size, so the buffer
    // is not fitted to the result.
    EXPECT_EQ(s.getBufLength(), 1025u);
    EXPECT_EQ(std::string(s), longText.substr(0, 1024));

    YFormattedString small("%d-%s", 7, "x");
    EXPECT_STREQ(small, "7-x");
    EXPECT_EQ(small.getBufLength(), 1025u);
}

TEST(YFormattedString, FormatNeverGrowsABufferThatHasRoom)
{
    YFormattedString s;
    // Assignment allocates an exact fit, two characters and a terminator, which is the small
    // buffer the next format has to live with.
    s = "ab";
    ASSERT_EQ(s.getBufLength(), 3u);
    // The buffer has room for two characters, so 12345 is cut to "12" rather than the buffer being
    // enlarged.
    s.format("%u", 12345u);
    EXPECT_STREQ(s, "12");
    EXPECT_EQ(s.length(), 2u);

    // This string owns no buffer yet, so format gives it one of full size and nothing is cut.
    YFormattedString fresh;
    fresh.format("%s", "on the shared buffer");
    EXPECT_STREQ(fresh, "on the shared buffer");
    EXPECT_EQ(fresh.getBufLength(), 1025u);
}

TEST(YFormattedString, ConversionsTheSystemUses)
{
    // "I64" is the other spelling of the 64-bit size prefix.
    const char* i64 = "%I64d|%5I64u";
    YFormattedString s(1024);
    struct Row
    {
        // Holds a copy of the text, so a row does not depend on s after it has been formatted.
        YString actual;
        const char* expected;
    } rows[] = {
        {YFormattedString("%llu", 18446744073709551615ULL), "18446744073709551615"},
        {YFormattedString("%lld", -9000000000LL), "-9000000000"},
        {s.format(i64, -5LL, 42ULL), "-5|   42"},
        {YFormattedString("%.1f|%.6f", 2.25, 1.5), "2.2|1.500000"},
        {YFormattedString("\\x%02x", 7), "\\x07"},
        {YFormattedString("%.8X", 0xabcU), "00000ABC"},
        {YFormattedString("%c%%%-3s|", 'a', "b"), "a%b  |"},
    };
    for (const Row& row : rows)
        EXPECT_STREQ(row.actual, row.expected);
}

TEST(YNumberString, FormatsAndRemembersTheNumberType)
{
    YNumberString negative(-12, "%d");
    YNumberString big(4000000000UL, "%lu");
    EXPECT_STREQ(negative, "-12");
    EXPECT_EQ(negative.getNumberType(), YNumberString::NUMBER_INT);
    // Pins the numeric value behind the constant, so renumbering the types would fail here.
    EXPECT_EQ(negative.getNumberType(), 1);
    EXPECT_STREQ(big, "4000000000");
    EXPECT_EQ(big.getNumberType(), 3);
    // 128 characters and a terminator, whatever the length of the number.
    EXPECT_EQ(big.getBufLength(), 129u);
    YNumberString copy(big);
    EXPECT_STREQ(copy, "4000000000");
    EXPECT_EQ(copy.getNumberType(), 3);
}

namespace
{
std::vector<std::string> tokensOf(YStringTokenizer& tokenizer)
{
    std::vector<std::string> tokens;
    while (tokenizer.hasMoreElements())
        tokens.push_back(tokenizer.nextValue());
    return tokens;
}
} // namespace

TEST(YStringTokenizer, SplitsAtTheDelimiter)
{
    using Tokens = std::vector<std::string>;
    // An empty piece before a leading delimiter or after a trailing one is a token, but empty text
    // has none. A longer delimiter matches as a whole, so "a::b:c" keeps its single colon. With
    // trim, the carriage return left over from "\r\n" goes too.
    struct Row
    {
        const char* text;
        const char* delimiter;
        bool trim;
        Tokens expected;
    } rows[] = {
        {"a,b", ",", false, {"a", "b"}},
        {"a,b,", ",", false, {"a", "b", ""}},
        {"a", ",", false, {"a"}},
        {"", ",", false, {}},
        {",a", ",", false, {"", "a"}},
        {"index.html, index.php", ",", true, {"index.html", "index.php"}},
        {"index.html, index.php", ",", false, {"index.html", " index.php"}},
        {"index.php", ",", true, {"index.php"}},
        {"a::b:c", "::", false, {"a", "b:c"}},
        {"one\r\ntwo\n", "\n", true, {"one", "two", ""}},
    };
    for (const Row& row : rows) {
        YStringTokenizer tokenizer;
        EXPECT_EQ(tokenizer.parse(row.text, row.delimiter, row.trim), row.expected.size()) << row.text;
        EXPECT_EQ(tokensOf(tokenizer), row.expected) << row.text;
    }
}

TEST(YStringTokenizer, ParseDiscardsTheOldTokensAndStartsAtTheFirst)
{
    YStringTokenizer tokenizer("x y z", " ", false);
    ASSERT_EQ(tokenizer.size(), 3u);
    ASSERT_TRUE(tokenizer.hasMoreElements());
    EXPECT_STREQ(tokenizer.nextValue(), "x");
    // Two tokens are still unread here; parse drops them together with the cursor position.
    tokenizer.parse("p;q", ";", false);
    EXPECT_EQ(tokensOf(tokenizer), (std::vector<std::string>{"p", "q"}));
    // Reading to the end puts the cursor back at the first token, so a second pass gives the same
    // result.
    EXPECT_EQ(tokensOf(tokenizer), (std::vector<std::string>{"p", "q"}));
}
