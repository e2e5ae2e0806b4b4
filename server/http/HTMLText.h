#pragma once

#include "ybase/text/YString.h"

// Text that goes into generated pages and headers.
class HTMLText {
public:
    HTMLText() = delete;

    // Appends text with '&', '<', '>' and '"' written as entities.
    static void escape(const char* text, YString& out);
    // Appends a URL path with every byte outside the unreserved set, '/' and a
    // few safe sub-delimiters percent-encoded (CR, LF, blanks, quotes, '%',
    // '?', '#' and bytes of 0x80 and above included).
    static void encodePath(const char* path, YString& out);
};
