#pragma once

#include <memory>

#include "ybase/YBaseApi.h"
#include "ybase/io/YFileInfo.h"

class YDirectorySearch;

// Enumerates the entries of a directory that match a wildcard pattern, in the
// order the file system delivers them, "." and ".." included.
//
// Pattern rules: '*' matches any run of characters, '?' any one character;
// a pattern ending in ".*" also matches names without that extension, so
// "*.*" matches every name. Names compare case-sensitively.
//
// A directory that cannot be read, or a search that finds nothing, simply
// has no entries. Not copyable; the destructor ends the search.
class YBASE_API YDirectoryEntries
{
public:
    // Searches directory + "/" + pattern, or the directory text alone when
    // pattern is empty; in both cases the last path component of the search
    // text is the pattern.
    YDirectoryEntries(const char* directory, const char* pattern);
    YDirectoryEntries(const YDirectoryEntries&) = delete;
    YDirectoryEntries& operator=(const YDirectoryEntries&) = delete;
    ~YDirectoryEntries();

    // False when no entry is left; otherwise fills info (bare name, type,
    // 64-bit size, three times) and advances.
    bool nextEntry(YFileInfo& info);

    // The pattern rules above, for one name.
    static bool matchesPattern(const char* name, const char* pattern);

private:
    // Looks for the next matching entry and keeps it in m_next.
    void advance();

    std::unique_ptr<YDirectorySearch> m_search;
    bool m_hasEntry;
    YFileInfo m_next;
};
