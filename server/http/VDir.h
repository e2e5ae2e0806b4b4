#pragma once

#include "ybase/text/YString.h"

// A virtual directory: a URL prefix of a host mapped onto a folder of its own.
struct VDir {
    YString target;             // folder the prefix maps to ('/' separators, case as written)
    YString user;               // the only login accepted here; empty: any user
    bool requireLogin = false;  // Basic authentication is required
    bool allowWebDAV = false;   // WebDAV methods are served here
};
