#pragma once

#include "server/access/SRewriteChache.h"

class YFile;

// Parses the lines of one .htaccess file into the lists of a cache entry.
// Throws YException "<path> (Line <n>): ..." for the first line in error;
// the entry is then incomplete and must not be used. Unknown directives and
// other <...> section lines are ignored.
class HTAccessParser {
public:
    static void parse(YFile& file, const char* path, SRewriteChache& entry);

    // Parses one trimmed, non-empty, non-comment line (for parse and tests);
    // lineNumber is the 1-based line for messages.
    static void parseLine(const YString& line, unsigned lineNumber, const char* path, SRewriteChache& entry);

    // Reads the bracketed flags of a RewriteRule or RewriteCond into record.
    // False when a flag name is unknown (the first one goes to unknown when
    // given); the known ones are read all the same.
    static bool parseFlags(const YString& text, SRewrite& record, bool condition, YString* unknown = nullptr);
};
