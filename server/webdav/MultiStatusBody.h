#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

class YFileInfo;

// The XML of a WebDAV "207 Multi-Status" answer, built piece by piece: the
// opening, one response element per resource, the closing. Names appear
// twice: percent-encoded in the href and raw in the display name, inside
// CDATA sections that a name can never end early.
class MultiStatusBody {
public:
    MultiStatusBody();

    // One collection of a user ("<href>/" with the user's name).
    void addUserCollection(const char* href, const char* userName, uint64_t created, uint64_t modified);
    // The collection "webdav-users/" at the server root.
    void addUsersRoot(const char* href, uint64_t created, uint64_t modified);
    // An entry of a directory listing; directories get the collection type,
    // files their MIME type.
    void addListingEntry(const char* href, const YFileInfo& entry, const char* mimeType);
    // A single file that was asked for by its own path.
    void addFile(const char* href, const char* name, const YFileInfo& file, const char* mimeType);
    // A response element made by the caller.
    void appendRaw(const char* piece) { append(piece); }
    // Closes the document; call once, before getText.
    void finish();

    const YString& getText() const { return text; }

    // Percent-encodes every byte but letters, digits, '-', '/', '.', '_' and
    // '~' (upper-case hexadecimal), appending to out.
    static void appendHref(const char* path, YString& out);
    // The text in CDATA sections; a "]]>" inside is split across two sections.
    static void appendCData(const char* value, YString& out);
    // "Tue, 05 Mar 2024 08:04:09 GMT".
    static void appendDate(uint64_t seconds, YString& out);

private:
    void append(const char* piece);
    void appendDateElement(const char* element, uint64_t seconds);

    YString text;
};
