#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/access/SRewrite.h"
#include "ybase/text/YString.h"

// One parsed .htaccess file as a worker caches it: its records sorted into
// the lists of the passes that read them (in file order), its rewrite base
// and the file's write time when it was parsed.
struct SRewriteChache {
    using List = std::vector<std::unique_ptr<SRewrite>>;

    List accessList;    // ErrorDocument, require, Auth*, Order/Allow/Deny, block records
    List rewriteList;   // RewriteEngine, RewriteBase, RewriteCond, RewriteRule
    List redirectList;  // Redirect, RedirectMatch, block records (copies)
    List headerList;    // Header, block records (copies)
    YString path;       // the file's path as passed to loadFile
    YString base;       // the directory's URL path with a trailing '/'; RewriteBase replaces it
    uint64_t lastWriteTime = 0;
    // An edit within the same second as the last parse keeps the time but
    // rarely the size: a changed size is parsed again too.
    int64_t fileSize = 0;
    // The file cache's look at the file this parse belongs to: while the
    // cache hands out the same look, the file is unchanged.
    std::shared_ptr<const void> version;

    unsigned long baseLength() const { return base.length(); }
};
