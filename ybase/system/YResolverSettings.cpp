/*
 * Picks one name server and one domain out of a resolver configuration file. Both members are
 * cleared first, so a file that cannot be opened leaves them empty rather than stale.
 */
#include "ybase/system/YResolverSettings.h"

#include <cstdio>
#include <cstring>

namespace {

// The first word of text after the keyword (which must be followed by a blank
// or tab), or empty.
bool wordAfter(const char* line, const char* keyword, YString& out)
{
    const size_t length = std::strlen(keyword);
    if (std::strncmp(line, keyword, length) != 0 || (line[length] != ' ' && line[length] != '\t'))
        return false;
    const char* p = line + length;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* end = p;
    while (*end != 0 && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n' && *end != '#' && *end != ';')
        ++end;
    // Overwrites out even when the word is empty and the result false, so callers pass a scratch
    // string.
    out.assign(p, static_cast<unsigned long>(end - p));
    return out.length() > 0;
}

} // namespace

void YResolverSettings::read(const char* path)
{
    m_nameServer.clear();
    m_domain.clear();
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return;
    YString search;
    YString word;
    char line[1024];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const char* p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        // The first nameserver and the first search line count, but the last domain line. Of
        // "search a.example b.example" just a.example is kept.
        if (m_nameServer.length() == 0 && wordAfter(p, "nameserver", word))
            m_nameServer = word;
        else if (wordAfter(p, "domain", word))
            m_domain = word;
        else if (search.length() == 0 && wordAfter(p, "search", word))
            search = word;
    }
    std::fclose(file);
    // A domain line wins over search wherever it stands in the file.
    if (m_domain.length() == 0)
        m_domain = search;
}
