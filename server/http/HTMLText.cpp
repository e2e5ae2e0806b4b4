/*
 * Converts names and paths for use in pages and links, appending to the caller's string without
 * clearing it first.
 */
#include "server/http/HTMLText.h"

#include "server/http/TextBuffer.h"

#include <cstring>

namespace {

// strchr also finds the terminator of its list, so a zero byte has to be excluded separately.
bool keepsInPath(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // '&' is encoded too: a link's text is read by the HTML parser before it is a URL.
    return std::strchr("-._~/!$'()*+,;=:@", c) != nullptr && c != 0;
}

}  // namespace

void HTMLText::escape(const char* text, YString& out)
{
    const char* run = text;  // bytes copied as they are, in one piece
    for (const char* p = text;; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: break;
        }
        if (entity == nullptr && *p != 0) continue;
        // The terminator comes through here as well and flushes the last run: "a&b" appends "a",
        // the entity and then "b".
        TextBuffer::append(out, run, static_cast<unsigned long>(p - run));
        if (*p == 0) return;
        TextBuffer::append(out, entity);
        run = p + 1;
    }
}

void HTMLText::encodePath(const char* path, YString& out)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
        if (keepsInPath(*p)) {
            TextBuffer::append(out, p, 1);
        } else {
            // Each half of the byte picks one digit: a blank, 0x20, takes HEX[2] and HEX[0] and
            // becomes "%20".
            const char encoded[3] = {'%', HEX[*p >> 4], HEX[*p & 15]};
            TextBuffer::append(out, encoded, 3);
        }
    }
}
