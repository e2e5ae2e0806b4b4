/*
 * Compares the XML that MultiStatusBody produces with exact expected text. The static append
 * functions for links, CDATA and dates are tested alone through small wrappers returning
 * std::string. Whole bodies are built by adding responses and calling finish, which writes the
 * closing tag, before getText is compared. Folder supplies real directory entries, since listing
 * responses take their size and times from a YFileInfo.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "server/webdav/MultiStatusBody.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFileInfo.h"

namespace {

std::string text(const YString& value) { return std::string(value, value.length()); }

std::string href(const char* path)
{
    YString out;
    MultiStatusBody::appendHref(path, out);
    return text(out);
}

std::string cdata(const char* value)
{
    YString out;
    MultiStatusBody::appendCData(value, out);
    return text(out);
}

// What an XML reader makes of consecutive CDATA sections: their contents joined.
std::string readCData(const std::string& sections)
{
    std::string joined;
    // The lazy match ends a section at the first "]]>", as an XML reader does. [\s\S] is used
    // because a dot would not match line breaks.
    std::regex section(R"(<!\[CDATA\[([\s\S]*?)\]\]>)");
    std::string rest;
    auto end = std::sregex_iterator();
    std::size_t consumed = 0;
    for (auto it = std::sregex_iterator(sections.begin(), sections.end(), section); it != end; ++it) {
        // A section has to start where the previous one ended; text between them would lie outside
        // CDATA and be lost from the joined result.
        EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << sections;
        joined += (*it)[1];
        consumed = it->position() + it->length();
    }
    EXPECT_EQ(consumed, sections.size()) << sections;
    return joined;
}

std::string date(uint64_t seconds)
{
    YString out;
    MultiStatusBody::appendDate(seconds, out);
    return text(out);
}

// The entries of a fresh folder holding one file and one folder.
class Folder {
public:
    Folder()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "webdav_XXXXXX").string();
        path = mkdtemp(pattern.data());
        // The temporary stream is closed at the end of this statement, so the five bytes are in
        // the file before an entry is read.
        std::ofstream(path + "/report.PDF") << "12345";
        std::filesystem::create_directory(path + "/sub");
    }
    ~Folder() { std::filesystem::remove_all(path); }
    YFileInfo entry(const char* name) const
    {
        // Passing the name restricts the listing to that one entry, so the first result is the
        // wanted one.
        YDirectoryEntries entries(path.c_str(), name);
        YFileInfo info;
        EXPECT_TRUE(entries.nextEntry(info));
        return info;
    }
    std::string path;
};

}  // namespace

TEST(MultiStatusBody, HrefsKeepOnlyUnreservedBytes)
{
    EXPECT_EQ(href("/webdav-users/alice/a-b_c.d~e/"), "/webdav-users/alice/a-b_c.d~e/");
    EXPECT_EQ(href("/a b/%/#?&+;'\"<>"), "/a%20b/%25/%23%3F%26%2B%3B%27%22%3C%3E");
    // Escaping works byte by byte: the two UTF-8 bytes of one letter become %C3%BC, and a byte
    // that is not valid UTF-8 is escaped in the same way.
    EXPECT_EQ(href("/\xC3\xBC\x01\xFF"), "/%C3%BC%01%FF");
}

TEST(MultiStatusBody, DisplayNamesCannotLeaveTheirCData)
{
    // The names place brackets at the edges and next to each other, where a split terminator could
    // be put together wrongly.
    for (const char* name : {"plain", "", "]]>", "a]]>b]]>c", "]]]]>>", "]", "]]", "x]]"}) {
        std::string sections = cdata(name);
        EXPECT_EQ(readCData(sections), name) << sections;
    }
    // The terminator is divided after its brackets: the first section holds "a]]" and the second
    // ">b", so neither contains "]]>".
    EXPECT_EQ(cdata("a]]>b"), "<![CDATA[a]]]]><![CDATA[>b]]>");
}

TEST(MultiStatusBody, UserCollectionAndUsersRoot)
{
    MultiStatusBody body;
    // The path comes without a trailing slash and the link gets one, while the users root below
    // already has one and it is not doubled. The times are creation, then last modification: 0 is
    // the start of 1970 and 86400 is one day later.
    body.addUserCollection("/webdav-users/ann marie", "ann marie", 0, 86400);
    body.addUsersRoot("/webdav-users/", 86400, 86400);
    body.finish();
    EXPECT_EQ(text(body.getText()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">"
              "<d:response><d:href>/webdav-users/ann%20marie/</d:href><d:propstat><d:status>HTTP/1.1 200 OK"
              "</d:status><d:prop><d:displayname><![CDATA[ann marie]]></d:displayname><d:creationdate>"
              "Thu, 01 Jan 1970 00:00:00 GMT</d:creationdate><d:getlastmodified>Fri, 02 Jan 1970 00:00:00 GMT"
              "</d:getlastmodified><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat>"
              "</d:response>\r\n"
              "<d:response><d:href>/webdav-users/</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>"
              "<d:displayname><![CDATA[WebDAV Users]]></d:displayname><d:creationdate>Fri, 02 Jan 1970 00:00:00 GMT"
              "</d:creationdate><d:getlastmodified>Fri, 02 Jan 1970 00:00:00 GMT</d:getlastmodified>"
              "<d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>\r\n"
              "</d:multistatus>");
}

TEST(MultiStatusBody, ListingEntriesOfFilesAndFolders)
{
    Folder folder;
    YFileInfo file = folder.entry("report.PDF");
    YFileInfo sub = folder.entry("sub");
    MultiStatusBody body;
    body.addListingEntry("/x/report.PDF", file, "application/pdf");
    // An empty content type leaves out the getcontenttype element altogether.
    body.addListingEntry("/x/sub/", sub, "");
    // The same file is written differently here than as a listing entry: the content type comes
    // before the modification date, and the empty resource type is a single self-closing tag. The
    // comparison is by exact text, so both forms are fixed.
    body.addFile("/x/report.PDF", "report.PDF", file, "application/pdf");
    body.finish();
    // The folder's size and all times depend on the file system, so they are taken from the
    // entries; the file's size is known to be 5.
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">"
        "<d:response><d:href>/x/report.PDF</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>"
        "<d:creationdate>" + date(file.getTimeCreation()) + "</d:creationdate>"
        "<d:displayname><![CDATA[report.PDF]]></d:displayname><d:getcontentlength>5</d:getcontentlength>"
        "<d:getlastmodified>" + date(file.getTimeLastModified()) + "</d:getlastmodified>"
        "<d:getcontenttype>application/pdf</d:getcontenttype><d:resourcetype></d:resourcetype></d:prop>"
        "</d:propstat></d:response>\r\n"
        "<d:response><d:href>/x/sub/</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>"
        "<d:creationdate>" + date(sub.getTimeCreation()) + "</d:creationdate>"
        "<d:displayname><![CDATA[sub]]></d:displayname><d:getcontentlength>" +
        std::to_string(sub.getFileSize()) + "</d:getcontentlength>"
        "<d:getlastmodified>" + date(sub.getTimeLastModified()) + "</d:getlastmodified>"
        "<d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>\r\n"
        "<d:response><d:href>/x/report.PDF</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>"
        "<d:creationdate>" + date(file.getTimeCreation()) + "</d:creationdate>"
        "<d:displayname><![CDATA[report.PDF]]></d:displayname><d:getcontentlength>5</d:getcontentlength>"
        "<d:getcontenttype>application/pdf</d:getcontenttype>"
        "<d:getlastmodified>" + date(file.getTimeLastModified()) + "</d:getlastmodified>"
        "<d:resourcetype/></d:prop></d:propstat></d:response>\r\n"
        "</d:multistatus>";
    EXPECT_EQ(text(body.getText()), expected);
    // The expected text above uses the same date function as the body, so a wrong format would
    // cancel out there. This fixed value catches it.
    EXPECT_EQ(date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}
