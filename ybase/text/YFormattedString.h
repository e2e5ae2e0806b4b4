#pragma once

#include <cstdarg>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// A YString filled by printf-style formatting (the standard conversions, and
// the size prefix "I64" taken as "ll"; prefer "ll", which the compiler checks).
// Output never exceeds the buffer: the formatting constructor uses a buffer of
// exactly 1025 bytes, format() the existing buffer (1025 bytes when it has
// fewer than 2), and a longer result is cut at the buffer's end.
class YBASE_API YFormattedString : public YString
{
public:
    YFormattedString() = default;
    explicit YFormattedString(unsigned long n) : YString(n) {}
    explicit YFormattedString(const char* format, ...) __attribute__((format(printf, 2, 3)));
    YFormattedString(const YFormattedString& other) = default;
    YFormattedString(YFormattedString&& other) noexcept = default;
    ~YFormattedString() override;

    YFormattedString& operator=(const YFormattedString& other) = default;
    YFormattedString& operator=(YFormattedString&& other) noexcept = default;
    using YString::operator=;

    // Formats into the existing buffer (see above); length = bytes written.
    YString& format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same with a va_list.
    YString& formatV(const char* format, va_list args);
};
