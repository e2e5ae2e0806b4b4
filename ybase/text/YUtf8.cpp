/*
 * Validates UTF-8 and counts UTF-16 units in a single pass, giving up with -1 at the first bad
 * sequence.
 */
#include "ybase/text/YUtf8.h"

#include <cstdint>

long YUtf8::utf16Length(const unsigned char* text, unsigned long length)
{
    long units = 0;
    for (unsigned long i = 0; i < length;) {
        const unsigned char lead = text[i];
        unsigned long extra;
        uint32_t codePoint;
        if (lead < 0x80) {
            extra = 0;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = lead & 0x07;
        } else {
            return -1;
        }
        // The last continuation byte is at i + extra, so a sequence cut off by the end is refused
        // before it is read.
        if (i + extra >= length)
            return -1;
        for (unsigned long k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return -1;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, one unit.
            codePoint = (codePoint << 6) | (text[i + k] & 0x3F);
        }
        // Smallest code point allowed per count of extra bytes; C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (codePoint < minimum[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return -1;
        units += codePoint >= 0x10000 ? 2 : 1;
        i += extra + 1;
    }
    return units;
}
