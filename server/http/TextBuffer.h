#pragma once

#include <cstring>

#include "ybase/text/YString.h"

// Growing a YString piece by piece: YString itself grows to the exact size on
// every append, so texts built from many pieces (heads, pages, pending output)
// grow here by at least doubling instead.
namespace TextBuffer {

inline void append(YString& target, const void* bytes, unsigned long count)
{
    unsigned long needed = target.length() + count;
    if (needed + 1 > target.getBufLength()) {
        unsigned long doubled = target.getBufLength() * 2;
        target.resize(needed > doubled ? needed : doubled);
    }
    target.append(static_cast<const unsigned char*>(bytes), count);
}

inline void append(YString& target, const char* text) { append(target, text, std::strlen(text)); }

inline void append(YString& target, const YString& text) { append(target, text.getBuf(), text.length()); }

}  // namespace TextBuffer
