#include <gtest/gtest.h>

#include "server/scripts/CGIGateway.h"

TEST(CGIGatewayTest, Latin1ConversionOfScriptNames)
{
    struct Case {
        const char* utf8;
        const char* latin1;
        bool converted;
    } cases[] = {
        {"/www/plain.php", "/www/plain.php", true},
        {"/www/caf\xc3\xa9.php", "/www/caf\xe9.php", true},         // é becomes the byte 0xE9
        {"/www/\xc3\xbf.php", "/www/\xff.php", true},               // U+00FF is the last one that fits
        {"/www/\xc5\x91.php", "/www/?.php", false},                 // U+0151
        {"/www/\xe6\x97\xa5.php", "/www/?.php", false},             // a CJK character
        {"/www/\xf0\x9f\x98\x80.php", "/www/?.php", false},         // outside the BMP
    };
    for (const Case& c : cases) {
        YString out;
        EXPECT_EQ(c.converted, convertToLatin1(c.utf8, out)) << c.utf8;
        EXPECT_STREQ(c.latin1, out) << c.utf8;
    }
}
