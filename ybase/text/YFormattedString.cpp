#include "ybase/text/YFormattedString.h"

#include <cstdio>
#include <cstring>

namespace
{
// The size of the buffer a fresh formatted string formats into.
constexpr unsigned long FORMAT_ROOM = 1024;

// printf on this platform reads "I" as a flag, so the size prefix "I64" of
// the formats the system uses is rewritten as "ll" before formatting.
// Returns false when the format has no such prefix (the common case).
bool rewriteI64(const char* format, YString& out)
{
    if (std::strstr(format, "I64") == nullptr)
        return false;
    out.clear();
    const char* p = format;
    while (*p != 0) {
        if (*p != '%') {
            out.append(static_cast<int>(*p++));
            continue;
        }
        out.append(static_cast<int>(*p++));
        // flags, width, precision of one conversion
        while (*p != 0 && std::strchr("-+ #0123456789.*'", *p) != nullptr)
            out.append(static_cast<int>(*p++));
        if (std::strncmp(p, "I64", 3) == 0) {
            out.append("ll");
            p += 3;
        } else if (*p == '%') {
            out.append(static_cast<int>(*p++));
        }
    }
    return true;
}
} // namespace

YFormattedString::YFormattedString(const char* format, ...) : YString(FORMAT_ROOM)
{
    va_list args;
    va_start(args, format);
    formatV(format, args);
    va_end(args);
}

YFormattedString::~YFormattedString() = default;

YString& YFormattedString::format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    formatV(format, args);
    va_end(args);
    return *this;
}

YString& YFormattedString::formatV(const char* format, va_list args)
{
    if (getBufLength() < 2) {
        setCapacity(FORMAT_ROOM);
        getBuf()[FORMAT_ROOM] = 0;
        if (length() > FORMAT_ROOM)
            setLength(FORMAT_ROOM);
    }
    if (format == nullptr)
        format = "";
    YString rewritten;
    if (rewriteI64(format, rewritten))
        format = rewritten;

    unsigned long room = getBufLength();
    int written = std::vsnprintf(reinterpret_cast<char*>(getBuf()), room, format, args);
    if (written < 0)
        written = 0;
    setLength(static_cast<unsigned long>(written) < room ? static_cast<unsigned long>(written) : room - 1);
    return *this;
}
