#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

// A settings file of key=value lines, held as a table of text pairs in the
// order in which keys were first read or put; keys are exact and
// case-sensitive.
//
// File format: lines end at LF (a CR before it is dropped) and are trimmed of
// spaces, tabs and CRs; a line beginning with "#" is a comment; a line without
// the separator is skipped; otherwise the key is the trimmed text before the
// first separator and the value the trimmed text after it (further
// separators, quotes and "#" belong to the value). A key given again replaces
// its value and keeps its place.
//
// One thread at a time.
class YBASE_API YInitFile
{
public:
    YInitFile() = default;
    virtual ~YInitFile() = default;

    // Adds every pair of the file to the table (pairs already held stay
    // unless the file has the same key). Throws YFileNotFoundException for a
    // missing file and YFileException for other failures.
    void open(const char* path, const char* separator);
    // Removes all pairs.
    void close();
    // Writes all pairs as key, separator, value and CR LF in table order,
    // creating or emptying path, then flushes. Throws the file exceptions.
    void save(const char* path, const char* separator);

    // The key is present, even with an empty value.
    bool isParam(const char* key);
    // The value, or def when the key is absent; valid until the table changes.
    const char* getValue(const char* key, const char* def);
    // def when absent; else the value read as a decimal integer: leading
    // blanks, optional sign, digits up to the first non-digit; 0 when it
    // starts with no digit (clamped to the range of int).
    int getIntValue(const char* key, int def);
    // def when absent; else true only for "true", "on" and "yes" in any case.
    bool getFlagValue(const char* key, bool def);

    void putValue(const char* key, const char* value);
    void putValue(const char* key, int value);
    void putValue(const char* key, unsigned int value);
    void putValue(const char* key, unsigned long value);
    // "true" or "false".
    void putValue(const char* key, bool value);
    // With decimals digits after the point.
    void putValue(const char* key, double value, int decimals);

private:
    YHashtable<YString, YString, const char*, const char*> m_table;
};
