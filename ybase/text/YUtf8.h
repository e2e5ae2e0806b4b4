#pragma once

#include "ybase/YBaseApi.h"

// Checks on UTF-8 text. Stateless.
class YBASE_API YUtf8
{
public:
    YUtf8() = delete;

    // The number of UTF-16 units the text would take, or -1 when it is not
    // valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF
    // are invalid).
    static long utf16Length(const unsigned char* text, unsigned long length);
};
