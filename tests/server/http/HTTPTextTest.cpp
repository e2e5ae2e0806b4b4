/*
 * Checks the small text helpers behind log lines, directory listings, HTML pages and content
 * types, each by comparing its output with a fixed string. No connection or response is needed, as
 * the helpers write into a YString or look up a table.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/http/AccessLog.h"
#include "server/http/DirectoryIndex.h"
#include "server/http/HTMLText.h"
#include "server/http/MimeTypes.h"

TEST(AccessLogEscape, FieldsCanAlwaysBeParsed)
{
    // The parts add up to 5 + 286 + 9 = 300 bytes, which is the number the cut mark must show.
    const std::string longLine = "GET /" + std::string(286, 'a') + " HTTP/1.1";  // 300 bytes
    const struct {
        std::string source;
        unsigned long max;
        bool mark;
        bool quote;
        const char* expected;
    } cases[] = {
        {"Mozilla/5.0", 260, true, false, "Mozilla/5.0"},
        {"say \"hi\"", 260, true, false, "say \\\"hi\\\""},
        {"a\\b", 260, true, false, "a\\\\b"},
        {"\xE4-\x01", 260, true, false, "\\xe4-\\x01"},
        {"john doe", 50, false, true, "\"john doe\""},
        {"john", 50, false, true, "john"},
        {"example.test:8080", 260, true, true, "\"example.test:8080\""},
        {"example.test", 260, true, true, "example.test"},
        {"abcdef", 3, true, false, "abc...[6 bytes]"},
        {"abcdef", 3, false, true, "abc"},
        {"abcdef", 3, true, true, "\"abc...[6 bytes]\""},
    };
    for (const auto& c : cases) {
        YString out;
        // At most max bytes of the source are taken. With mark, a cut field gets the original
        // length appended; with quote, quotes are added when the result holds a blank or a colon,
        // so "john" stays bare and the marked "abc...[6 bytes]" is quoted.
        AccessLog::escapeLogField(c.source.c_str(), out, c.max, c.mark, c.quote);
        EXPECT_STREQ(out, c.expected) << c.source;
    }
    YString cut;
    AccessLog::escapeLogField(longLine.c_str(), cut, 260, true, false);
    EXPECT_EQ(std::string(cut), longLine.substr(0, 260) + "...[300 bytes]");
}

TEST(DirectoryIndexSizes, SizeTexts)
{
    // Kilobytes are rounded down but never below 1 for a file that is not empty, so 1048575 gives
    // 1023 KB. From 1048576 on the unit is MB with one decimal, and it stays MB for 5 GiB.
    const struct {
        uint64_t size;
        const char* text;
    } cases[] = {
        {0, ""}, {1, "1 KB"}, {1023, "1 KB"}, {1024, "1 KB"}, {1048575, "1023 KB"}, {1048576, "1.0 MB"},
        {5368709120ull, "5120.0 MB"},
    };
    for (const auto& c : cases) {
        YString out;
        DirectoryIndex::formatSize(c.size, out);
        EXPECT_STREQ(out, c.text) << c.size;
    }
}

TEST(HTMLTextEncoding, EscapesMarkupAndEncodesLinks)
{
    YString escaped;
    HTMLText::escape("<a href=\"x\">&</a>", escaped);
    EXPECT_STREQ(escaped, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
    YString link;
    // Slashes stay because they separate the parts of the path. A percent sign is encoded as well,
    // so the input must be a plain path, not one already encoded.
    HTMLText::encodePath("/a b/\"q\"?#%\r\n\xC3\xA4.txt", link);
    EXPECT_STREQ(link, "/a%20b/%22q%22%3F%23%25%0D%0A%C3%A4.txt");
}

TEST(MimeTypesTable, BuiltInListAndFileFormat)
{
    MimeTypes types;
    // A file that cannot be read leaves the built-in list in use, which the lookups below rely on.
    types.load("/nonexistent/mime.txt");
    EXPECT_STREQ(types.lookupFileName("PHOTO.JPG"), "image/jpeg");
    EXPECT_STREQ(types.lookupFileName("doc.rtf"), "text/rtf");
    EXPECT_STREQ(types.lookupFileName("style.css"), "text/css");
    EXPECT_STREQ(types.lookupFileName("README"), "text/plain");
    EXPECT_STREQ(types.lookupFileName("archive.unknownext"), "text/plain");
    EXPECT_STREQ(types.lookup("wmv"), "video/x-ms-wmv");

    MimeTypes custom;
    // Blanks, tabs and both kinds of line end separate the entries. Extension b is listed twice
    // and the later line wins; the size of 2 shows that no built-in entries are mixed in.
    custom.loadText("# comment\n\n  text/x-a\ta  b\r\ntext/x-b b\n");
    EXPECT_STREQ(custom.lookup("a"), "text/x-a");
    EXPECT_STREQ(custom.lookup("b"), "text/x-b");
    EXPECT_EQ(custom.size(), 2u);
}
