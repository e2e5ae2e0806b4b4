#pragma once

#include "ybase/text/YString.h"

// Restarts the current request on a local error document. Deliberately not a
// YException, so that handlers for library failures let it pass to the
// dispatcher, which serves the document with the status kept.
class ErrorPageException {
public:
    ErrorPageException(const YString& localPath, unsigned code) : localPath(localPath), code(code) {}

    // The document's URL path below the host's root (starts with '/').
    const YString& getLocalPath() const { return localPath; }
    unsigned getCode() const { return code; }

private:
    YString localPath;
    unsigned code;
};
