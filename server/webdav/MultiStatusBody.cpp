/*
 * Builds a multistatus document by appending to one text in document order: the constructor writes
 * the opening, each add method one whole response element, and finish the closing tag. The
 * constant fragments fit together only in sequence: RESPONSE_START leaves the href open,
 * PROPSTAT_START closes it and opens prop, and COLLECTION_END closes everything down to the
 * response. Paths, names and dates go through appendHref, appendCData and appendDate, which are
 * static so that code building its own response elements can use them too.
 */
#include "server/webdav/MultiStatusBody.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "server/http/TextBuffer.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/time/YDate.h"

namespace {

// Binds the prefix d to DAV:. The elements written below rely on it, and so does a raw piece that
// uses d: itself.
const char HEAD[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">";
const char RESPONSE_START[] = "<d:response><d:href>";
const char PROPSTAT_START[] = "</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>";
const char COLLECTION_END[] =
    "<d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>\r\n";

// Plain ASCII ranges, independent of the locale: bytes from 0x80 up, as in UTF-8 names, are not
// plain.
bool isPlainHrefByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

MultiStatusBody::MultiStatusBody() : text(4096) { append(HEAD); }

void MultiStatusBody::append(const char* piece) { TextBuffer::append(text, piece); }

void MultiStatusBody::appendHref(const char* path, YString& out)
{
    static const char HEX[] = "0123456789ABCDEF";
    // Read as unsigned so that the shift below gives 0 to 15; a negative char would index HEX out
    // of range.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
        if (isPlainHrefByte(*p)) {
            TextBuffer::append(out, p, 1);
        } else {
            // A space (0x20) becomes %20. The array has no final zero, hence the explicit length.
            const char escaped[3] = {'%', HEX[*p >> 4], HEX[*p & 15]};
            TextBuffer::append(out, escaped, 3);
        }
    }
}

void MultiStatusBody::appendCData(const char* value, YString& out)
{
    TextBuffer::append(out, "<![CDATA[");
    const char* rest = value;
    // "]]>" ends a section: the "]]" closes this one, the ">" opens the next.
    for (const char* end; (end = std::strstr(rest, "]]>")) != nullptr; rest = end + 2) {
        // Copies up to and including the "]]" and goes on at the ">". The value a]]>b becomes
        // <![CDATA[a]]]]><![CDATA[>b]]>.
        TextBuffer::append(out, rest, static_cast<unsigned long>(end - rest) + 2);
        TextBuffer::append(out, "]]><![CDATA[");
    }
    TextBuffer::append(out, rest);
    TextBuffer::append(out, "]]>");
}

void MultiStatusBody::appendDate(uint64_t seconds, YString& out)
{
    YString date;
    YDate::formatHTTPDate(seconds, date);
    TextBuffer::append(out, date);
}

// The element name is written as it stands into both tags, so it must be a bare local name of
// DAV:.
void MultiStatusBody::appendDateElement(const char* element, uint64_t seconds)
{
    TextBuffer::append(text, "<d:");
    append(element);
    append(">");
    appendDate(seconds, text);
    append("</d:");
    append(element);
    append(">");
}

void MultiStatusBody::addUserCollection(const char* href, const char* userName, uint64_t created, uint64_t modified)
{
    append(RESPONSE_START);
    appendHref(href, text);
    // The slash is added here, so href must come without one.
    append("/");
    append(PROPSTAT_START);
    append("<d:displayname>");
    appendCData(userName, text);
    append("</d:displayname>");
    appendDateElement("creationdate", created);
    appendDateElement("getlastmodified", modified);
    append(COLLECTION_END);
}

void MultiStatusBody::addUsersRoot(const char* href, uint64_t created, uint64_t modified)
{
    append(RESPONSE_START);
    // Unlike in addUserCollection, no slash is added: href has to bring its own.
    appendHref(href, text);
    append(PROPSTAT_START);
    append("<d:displayname><![CDATA[WebDAV Users]]></d:displayname>");
    appendDateElement("creationdate", created);
    appendDateElement("getlastmodified", modified);
    append(COLLECTION_END);
}

void MultiStatusBody::addListingEntry(const char* href, const YFileInfo& entry, const char* mimeType)
{
    char number[32];
    std::snprintf(number, sizeof(number), "%" PRIu64, static_cast<uint64_t>(entry.getFileSize()));
    append(RESPONSE_START);
    appendHref(href, text);
    append(PROPSTAT_START);
    appendDateElement("creationdate", entry.getTimeCreation());
    append("<d:displayname>");
    appendCData(entry.getFilename(), text);
    append("</d:displayname><d:getcontentlength>");
    append(number);
    append("</d:getcontentlength>");
    appendDateElement("getlastmodified", entry.getTimeLastModified());
    // A directory ends here without a content type; its length has been written like that of a
    // file.
    if (entry.isDirectory()) {
        append(COLLECTION_END);
        return;
    }
    append("<d:getcontenttype>");
    append(mimeType);
    append("</d:getcontenttype><d:resourcetype></d:resourcetype></d:prop></d:propstat></d:response>\r\n");
}

// The display name is the caller's, not the one stored in file.
void MultiStatusBody::addFile(const char* href, const char* name, const YFileInfo& file, const char* mimeType)
{
    char number[32];
    std::snprintf(number, sizeof(number), "%" PRIu64, static_cast<uint64_t>(file.getFileSize()));
    append(RESPONSE_START);
    appendHref(href, text);
    append(PROPSTAT_START);
    appendDateElement("creationdate", file.getTimeCreation());
    append("<d:displayname>");
    appendCData(name, text);
    append("</d:displayname><d:getcontentlength>");
    append(number);
    append("</d:getcontentlength><d:getcontenttype>");
    append(mimeType);
    append("</d:getcontenttype>");
    appendDateElement("getlastmodified", file.getTimeLastModified());
    append("<d:resourcetype/></d:prop></d:propstat></d:response>\r\n");
}

// Nothing may be appended after this, as the root element is closed.
void MultiStatusBody::finish() { append("</d:multistatus>"); }
