/*
 * Reads settings text into a table, answers typed lookups and writes the table back as text.
 * Values are held as strings: the putValue overloads format numbers and flags on the way in, and
 * the typed getters parse them anew on each call. Since open merges into what the table holds, a
 * fresh load into a used object needs close first.
 */
#include "ybase/io/YInitFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ybase/io/YFile.h"
#include "ybase/text/YFormattedString.h"

void YInitFile::open(const char* path, const char* separator)
{
    YFile file(path);
    YString line;
    YString key;
    YString value;
    while (file.readln(line, true))
    {
        line.trim('\t');
        // The "#" test comes first, so "#a=1" is dropped before split could take it for a pair.
        if (line.startsWith("#") || !line.split(separator, key, value, true))
            continue;
        m_table.put(key, value);
    }
    file.close();
}

void YInitFile::close()
{
    m_table.removeAll();
}

void YInitFile::save(const char* path, const char* separator)
{
    YFile file;
    file.create(path, false);
    while (m_table.hasMoreElements())
    {
        YString line(m_table.getKey());
        line.append(separator).append(m_table.getValue());
        file.writeln(line);
    }
    file.flush();
    file.close();
}

bool YInitFile::isParam(const char* key)
{
    return m_table.get(key) != nullptr;
}

const char* YInitFile::getValue(const char* key, const char* def)
{
    const YString* value = m_table.get(key);
    return value != nullptr ? static_cast<const char*>(*value) : def;
}

int YInitFile::getIntValue(const char* key, int def)
{
    const YString* value = m_table.get(key);
    if (value == nullptr)
        return def;
    errno = 0;
    // strtol saturates at the limits of long, so the comparisons below also cover text too large
    // for a long. With a 64-bit long, "3000000000" exceeds INT_MAX and gives 2147483647.
    const long number = std::strtol(*value, nullptr, 10);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}

bool YInitFile::getFlagValue(const char* key, bool def)
{
    const YString* value = m_table.get(key);
    if (value == nullptr)
        return def;
    // Lowercases a copy, so the stored text keeps its case for getValue and save.
    YString lower(*value);
    lower.toLowerCase();
    return lower == "true" || lower == "on" || lower == "yes";
}

void YInitFile::putValue(const char* key, const char* value)
{
    m_table.put(key, value);
}

void YInitFile::putValue(const char* key, int value)
{
    m_table.put(key, YFormattedString("%i", value));
}

void YInitFile::putValue(const char* key, unsigned int value)
{
    putValue(key, static_cast<unsigned long>(value));
}

void YInitFile::putValue(const char* key, unsigned long value)
{
    m_table.put(key, YFormattedString("%lu", value));
}

void YInitFile::putValue(const char* key, bool value)
{
    m_table.put(key, value ? "true" : "false");
}

void YInitFile::putValue(const char* key, double value, int decimals)
{
    // Builds the format first: "%%" leaves one percent sign, so decimals 2 gives "%.2f" and
    // 3.14159 is stored as "3.14". A negative count is taken as 0.
    const YFormattedString format("%%.%uf", static_cast<unsigned>(decimals < 0 ? 0 : decimals));
    m_table.put(key, YFormattedString(format, value));
}
