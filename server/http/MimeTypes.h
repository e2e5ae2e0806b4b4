#pragma once

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

// The MIME table of a host: file extension (without dot, lower case) to MIME
// type, with "text/plain" for anything not listed. Loaded once per worker
// configuration, never per request.
//
// File format: one type per line followed by its extensions, separated by
// blanks or tabs; empty lines and lines starting with '#' are skipped; a later
// line replaces an earlier entry of the same extension.
class MimeTypes {
public:
    MimeTypes();

    // Reads fileName, or the built-in list when that file does not exist.
    // A file that exists but cannot be read raises the file exceptions of YFile.
    void load(const char* fileName);
    // Parses a whole list in the file format (the built-in list, tests).
    void loadText(const char* text);

    // The type of an extension given in lower case, or the default type.
    const char* lookup(const char* extension);
    // The type of a file name: the text after its last '.', lower-cased
    // (case-insensitive, so PHOTO.JPG is image/jpeg); no dot gives the default.
    const char* lookupFileName(const char* fileName);

    const YString& getDefaultType() const { return defaultType; }
    unsigned long size() const { return types.size(); }

private:
    void parseLine(const char* line, unsigned long length);

    YString defaultType;
    YHashtable<YString, YString, const char*, const char*> types;
};
