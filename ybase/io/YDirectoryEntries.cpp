/*
 * Splits a search text into a folder and a name pattern, then walks the folder one entry ahead of
 * the caller. The constructor opens the folder and advance looks up the first match; nextEntry
 * hands out that stored match and calls advance again. m_hasEntry tells whether m_next holds an
 * undelivered entry, and it stays false when the search text is unusable or the folder does not
 * open.
 */
#include "ybase/io/YDirectoryEntries.h"

#include <climits>
#include <cstring>

#include "ybase/io/YFileSystem.h"

// The open directory and the name pattern of one search.
class YDirectorySearch
{
public:
    YDirectorySearch(const char* folder, const char* pattern) : reader(folder), pattern(pattern) {}

    YFileSystem::DirectoryReader reader;
    YString pattern;
};

namespace
{
// On a mismatch the last '*' takes in one more character and matching resumes behind it. With name
// "aab" and pattern "*ab", the first try fails at the second 'a', so the star swallows one 'a' and
// "ab" then matches. Earlier stars need no retry.
bool globMatches(const char* name, const char* pattern)
{
    // Iterative matching with one backtrack point for the last '*' seen.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name != '\0')
    {
        if (*pattern == '*')
        {
            starPattern = ++pattern;
            starName = name;
        }
        else if (*pattern == '?' || *pattern == *name)
        {
            ++pattern;
            ++name;
        }
        else if (starPattern != nullptr)
        {
            pattern = starPattern;
            name = ++starName;
        }
        else
            return false;
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}
} // namespace

YDirectoryEntries::YDirectoryEntries(const char* directory, const char* pattern) : m_hasEntry(false)
{
    YString search(directory);
    if (pattern != nullptr && *pattern != '\0')
        search.append("/").append(pattern);
    if (search.length() == 0 || search.length() >= PATH_MAX)
        return;

    // "/var/log" with "*.txt" gives folder "/var/log" and pattern "*.txt"; "/tmp" with an empty
    // pattern gives folder "/" and pattern "tmp".
    const long slash = search.lastIndexOf('/');
    YString folder(".");
    YString namePattern(search);
    if (slash == 0)
        folder = "/";
    else if (slash > 0)
        search.substring(0, static_cast<unsigned long>(slash), folder);
    if (slash >= 0)
        search.substring(static_cast<unsigned long>(slash) + 1, namePattern);
    if (namePattern.length() == 0)
        return;

    m_search = std::make_unique<YDirectorySearch>(folder, namePattern);
    if (m_search->reader.isOpen())
        advance();
}

// Defaulted here because unique_ptr needs the complete YDirectorySearch to delete it.
YDirectoryEntries::~YDirectoryEntries() = default;

bool YDirectoryEntries::nextEntry(YFileInfo& info)
{
    // Also keeps advance from running when the constructor returned without making m_search.
    if (!m_hasEntry)
        return false;
    info = m_next;
    advance();
    return true;
}

void YDirectoryEntries::advance()
{
    m_hasEntry = false;
    YString name;
    while (m_search->reader.next(name))
    {
        if (!matchesPattern(name, m_search->pattern))
            continue;
        YFileSystem::Status status;
        m_search->reader.statusOf(name, status); // an entry gone meanwhile is listed with zero values
        m_next.m_filename = name;
        m_next.m_fileType = status.directory ? YFileInfo::TYPE_DIRECTORY : YFileInfo::TYPE_FILE;
        m_next.m_fileSize = status.size;
        m_next.m_timeCreation = status.created;
        m_next.m_timeLastAccess = status.accessed;
        m_next.m_timeLastModified = status.modified;
        m_hasEntry = true;
        return;
    }
}

bool YDirectoryEntries::matchesPattern(const char* name, const char* pattern)
{
    if (globMatches(name, pattern))
        return true;
    // "name.*" also stands for "name" without any extension.
    const size_t length = std::strlen(pattern);
    if (length >= 2 && std::strcmp(pattern + length - 2, ".*") == 0)
        return globMatches(name, YString(pattern, static_cast<unsigned long>(length - 2)));
    return false;
}
