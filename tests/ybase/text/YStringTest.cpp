/*
 * Checks the string class: who owns the buffer, how it grows, comparison, searching, editing and
 * cutting into pieces. Text is held with a length and a terminator, so it may contain zero bytes,
 * and getBufLength counts the terminator. Many tests check that size next to the text, since exact
 * fits and kept buffers are part of the behaviour callers rely on. Others cover sources that lie
 * inside the target's own buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ybase/except/YMemoryException.h"
#include "ybase/text/YString.h"

namespace
{
// Takes the stored length instead of stopping at the first zero byte, so embedded zeros take part
// in the comparison.
std::string bytesOf(const YString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}
} // namespace

TEST(YStringStorage, EmptyStringsShareOneTerminatorAndOwnNothing)
{
    YString a;
    YString b("");
    // A number reserves room for that many characters; zero needs no buffer of its own.
    YString c(0UL);
    for (const YString* s : {&a, &b, &c}) {
        EXPECT_EQ(s->length(), 0u);
        EXPECT_EQ(s->getBufLength(), 1u);
        EXPECT_STREQ(*s, "");
    }
    // Same address: the terminator is shared, so it must not be written through an empty string.
    EXPECT_EQ(static_cast<const char*>(a), static_cast<const char*>(b));
}

TEST(YStringStorage, GrowthIsExactFitAndNeverShrinksByItself)
{
    YString reserved(5UL);
    EXPECT_EQ(reserved.length(), 0u);
    EXPECT_EQ(reserved.getBufLength(), 6u);
    // Gives the buffer up and goes back to the shared terminator, hence size 1.
    reserved.resize(0);
    EXPECT_EQ(reserved.getBufLength(), 1u);

    YString s;
    s = "abc";
    EXPECT_EQ(s.getBufLength(), 4u);
    // The shorter text stays in the four-byte buffer.
    s = "ab";
    EXPECT_EQ(s.getBufLength(), 4u);
    EXPECT_STREQ(s, "ab");

    YString t("abc");
    // Three characters, the new one and the terminator make 5; no spare room is added.
    t.append('d');
    EXPECT_STREQ(t, "abcd");
    EXPECT_EQ(t.getBufLength(), 5u);
}

TEST(YStringStorage, NullTextIsTakenAsEmpty)
{
    // A typed pointer, so the calls below pick the overloads that take text.
    const char* none = nullptr;
    YString s(none);
    EXPECT_EQ(s.length(), 0u);
    s = "x";
    s.append(none);
    EXPECT_STREQ(s, "x");
    s.assign(none);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_TRUE(s.equals(none));
    EXPECT_EQ(s.compare(none), 0);
    EXPECT_TRUE(s.startsWith(none));
    EXPECT_EQ(s.indexOf(none), 0);
}

TEST(YStringStorage, ByteCountConstructorsKeepNulBytes)
{
    const unsigned char raw[] = {'a', 0, 'b'};
    YString s(raw, 3);
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(bytesOf(s), std::string("a\0b", 3));
    EXPECT_EQ(s.getBufLength(), 4u);
    // The terminator is added after the counted bytes, so the buffer is one larger than the input.
    EXPECT_EQ(s.getBuf()[3], 0);
}

TEST(YStringStorage, CopyAndMoveOwnTheirBytes)
{
    YString original("text");
    YString copy(original);
    copy.getBuf()[0] = 'n';
    EXPECT_STREQ(original, "text");
    EXPECT_STREQ(copy, "next");

    YString moved(std::move(copy));
    EXPECT_STREQ(moved, "next");
    // A moved-from string is a valid empty one and can be assigned again.
    EXPECT_EQ(copy.length(), 0u);
    EXPECT_EQ(copy.getBufLength(), 1u);
    copy = "again";
    EXPECT_STREQ(copy, "again");
}

TEST(YStringStorage, AssignAndAppendFromItsOwnBytes)
{
    YString s("abc");
    s.append(s);
    EXPECT_STREQ(s, "abcabc");
    // The source pointer lies in the buffer that may be replaced, so its bytes must be copied
    // before the old buffer is released. Offset 1, length 2 of "abcabc" is "bc".
    s.append(s.getBuf() + 1, 2); // bytes inside the buffer that grows
    EXPECT_STREQ(s, "abcabcbc");
    // Source and target overlap: the tail from offset 3 moves to the front of the same buffer.
    s.assign(static_cast<const char*>(s) + 3);
    EXPECT_STREQ(s, "abcbc");
    s = s;
    EXPECT_STREQ(s, "abcbc");
}

TEST(YStringStorage, AssignRangeTakesBytesFromUpToNotIncludingTo)
{
    YString s;
    s.assign("abcdef", 1, 4);
    EXPECT_STREQ(s, "bcd");
    s.assign("abcdef", 3, 3);
    EXPECT_EQ(s.length(), 0u);
}

TEST(YStringStorage, ConcatenationHasExactCapacity)
{
    YString a("ab");
    YString r1 = a + YString("cd");
    YString r2 = a + "xyz";
    YString r3 = "12" + a;
    EXPECT_STREQ(r1, "abcd");
    EXPECT_EQ(r1.getBufLength(), 5u);
    EXPECT_STREQ(r2, "abxyz");
    EXPECT_EQ(r2.getBufLength(), 6u);
    EXPECT_STREQ(r3, "12ab");
    EXPECT_EQ(r3.getBufLength(), 5u);
}

TEST(YStringStorage, ResizeTruncatePatternForDirectWrites)
{
    YString s("abc");
    s.resize(10);
    EXPECT_EQ(s.getBufLength(), 11u);
    EXPECT_STREQ(s, "abc");
    // Writes over the old terminator, and the length still says 3. Until truncate is called, the
    // string is not consistent.
    std::memcpy(s.getBuf(), "0123456789", 10);
    // Sets the length and the terminator. The limit is the buffer, not the old length: 7 fits in
    // 11 bytes and is taken although the length was 3, while 10 below does not fit in 4 bytes and
    // leaves the length at 3.
    s.truncate(7);
    EXPECT_STREQ(s, "0123456");
    s.resize(2); // shrinks the buffer, cuts the length
    EXPECT_EQ(s.getBufLength(), 3u);
    EXPECT_STREQ(s, "01");

    YString small("abc");
    small.truncate(10);
    EXPECT_EQ(small.length(), 3u);

    YString empty;
    empty.truncate(5);
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.getBufLength(), 1u);
}

TEST(YStringStorage, TextBeyondThe32BitFieldsFailsAndKeepsTheOldContent)
{
    YString s("keep");
    try {
        // One more than 32 bits can hold. The message shows 4294967297 because the terminator is
        // added to 4294967296.
        s.resize(0x100000000UL);
        FAIL() << "resize beyond 32 bits succeeded";
    } catch (const YMemoryException& e) {
        EXPECT_EQ(e.getId(), -2);
        EXPECT_STREQ(e.getMessage(), "Out of memory. Cannot alloc 4294967297 bytes.");
    }
    EXPECT_STREQ(s, "keep");
    EXPECT_EQ(s.getBufLength(), 5u);
}

TEST(YStringCompare, EqualsAndCompare)
{
    // Two strings are compared over their full length, so the byte after the zero counts. Against
    // plain text the comparison ends at the zero, and both equal "a".
    YString a(reinterpret_cast<const unsigned char*>("a\0b"), 3);
    YString b(reinterpret_cast<const unsigned char*>("a\0c"), 3);
    EXPECT_FALSE(a.equals(b));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.equals("a"));
    EXPECT_TRUE(b == "a");
    EXPECT_TRUE("a" == b);
    EXPECT_TRUE(YString("Host") != "host");

    struct Row
    {
        const char* left;
        const char* right;
        // The sign is normalised to -1, 0 or 1. Bytes compare as unsigned, so 0xC3 sorts after
        // 'b'; as signed char it would come first.
        int expected;
    } rows[] = {
        {"a", "b", -1},      {"b", "a", 1},        {"abc", "abc", 0}, {"ab", "abc", -1},
        {"abc", "ab", 1},    {"\xC3\xA4", "b", 1}, {"", "", 0},       {"", "a", -1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(YString(row.left).compare(row.right), row.expected) << row.left << " vs " << row.right;
        EXPECT_EQ(YString(row.left).compare(YString(row.right)), row.expected) << row.left << " vs " << row.right;
    }
}

TEST(YStringCompare, StartsWith)
{
    YString s("GET /");
    EXPECT_TRUE(s.startsWith("GET"));
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_FALSE(s.startsWith("GET /index"));
    EXPECT_TRUE(s.startsWith('G'));
    EXPECT_FALSE(s.startsWith('E'));
    EXPECT_TRUE(YString().startsWith(0));
    EXPECT_FALSE(YString().startsWith('a'));
}

TEST(YStringSearch, IndexOfLastIndexOfAndCharAt)
{
    EXPECT_EQ(YString("/a/b").lastIndexOf('/'), 2);
    EXPECT_EQ(YString("/ab").lastIndexOf('/'), 0);
    EXPECT_EQ(YString("ab").lastIndexOf('/'), -1);
    EXPECT_EQ(YString("abc").indexOf(""), 0);
    EXPECT_EQ(YString().indexOf("x"), -1);
    EXPECT_EQ(YString("key=value=x").indexOf("="), 3);
    EXPECT_EQ(YString("abcabc").indexOf("ca"), 2);

    YString s("abc");
    EXPECT_EQ(s.charAt(0), 'a');
    EXPECT_EQ(s[2], 'c');
    EXPECT_EQ(s.charAt(3), -1);
    EXPECT_EQ(s[-1], -1);
    // The byte comes back as a signed char: 0xE4 is 228, and 228 - 256 is -28. For the same reason
    // 0xFF gives -1, the value for an index out of range, so callers have to check the length to
    // tell them apart.
    EXPECT_EQ(YString("\xE4").charAt(0), -28);
    EXPECT_EQ(YString("\xFF").charAt(0), -1);
}

TEST(YStringEdit, Trim)
{
    struct Row
    {
        const char* input;
        // Stripped in addition to spaces and carriage returns. A line feed is not among the
        // defaults, as the second row shows.
        char extra;
        const char* expected;
    } rows[] = {
        {" \t x y \r", '\t', "x y"}, {"\n x\n", '\t', "\n x\n"}, {"\n x\n", '\n', "x"},
        {"   ", '\t', ""},           {"/path/", '/', "path"},   {"", '\t', ""},
    };
    for (const Row& row : rows) {
        YString s(row.input);
        unsigned long capacity = s.getBufLength();
        s.trim(row.extra);
        EXPECT_STREQ(s, row.expected) << "input '" << row.input << "'";
        // Trimming works in place and keeps the buffer, even when nothing remains.
        EXPECT_EQ(s.getBufLength(), capacity);
    }
    // Zero bytes at the end are trimmed as well, which takes the length from 4 to 1.
    YString withNuls(reinterpret_cast<const unsigned char*>(" x\0\0"), 4);
    withNuls.trim('\t');
    EXPECT_EQ(withNuls.length(), 1u);
    EXPECT_STREQ(withNuls, "x");
}

TEST(YStringEdit, CaseReplaceFillClear)
{
    // The literal is split because a hex escape takes in every hex digit that follows, and "e" is
    // one. The two UTF-8 bytes must come through both case changes untouched.
    YString s("stra\xC3\x9F" "e");
    s.toUpperCase();
    EXPECT_STREQ(s, "STRA\xC3\x9F" "E");
    s.toLowerCase();
    EXPECT_STREQ(s, "stra\xC3\x9F" "e");

    YString path("a\\b\\c");
    path.replace('\\', '/');
    EXPECT_STREQ(path, "a/b/c");
    path.fill('*');
    EXPECT_STREQ(path, "*****");
    path.clear();
    EXPECT_EQ(path.length(), 0u);
    EXPECT_EQ(path.getBufLength(), 1u);

    YString empty;
    // The calls return the string itself and can be chained. On an empty string they must leave
    // the shared terminator alone.
    empty.replace('a', 'b').toUpperCase().fill('x').trim('\t');
    EXPECT_EQ(empty.getBufLength(), 1u);
}

TEST(YStringPieces, Substring)
{
    YString s("abcd");
    YString out("previous");
    s.substring(1, 3, out);
    EXPECT_STREQ(out, "bc");
    // A start equal to the length is valid and gives an empty piece.
    s.substring(4, out);
    EXPECT_EQ(out.length(), 0u);
    EXPECT_EQ(out.getBufLength(), 9u); // the buffer is kept
    s.substring(2, out);
    EXPECT_STREQ(out, "cd");
    // An end beyond the length gives an empty result, not the part that exists ("bcd").
    s.substring(1, 5, out);
    EXPECT_EQ(out.length(), 0u);
}

TEST(YStringPieces, Split)
{
    YString left("L");
    YString right("R");
    EXPECT_TRUE(YString(" key = value ").split("=", left, right, true));
    EXPECT_STREQ(left, "key");
    EXPECT_STREQ(right, "value");

    left = "L";
    right = "R";
    // Without the delimiter, split returns false and leaves both targets as they were.
    EXPECT_FALSE(YString("novalue").split("=", left, right, true));
    EXPECT_STREQ(left, "L");
    EXPECT_STREQ(right, "R");

    EXPECT_TRUE(YString("=v").split("=", left, right, true));
    EXPECT_STREQ(left, "");
    EXPECT_STREQ(right, "v");

    // Splits at the first delimiter; later ones stay in the right part, and without trim so does
    // the blank.
    EXPECT_TRUE(YString("Host: a:80").split(":", left, right, false));
    EXPECT_STREQ(left, "Host");
    EXPECT_STREQ(right, " a:80");

    YString line("a=b");
    // Both pieces must be taken from the source before it is overwritten with the left one, or the
    // right one would be lost.
    EXPECT_TRUE(line.split("=", line, right, false)); // the source as a target
    EXPECT_STREQ(line, "a");
    EXPECT_STREQ(right, "b");
}
