/*
 * Checks YInitFile, a store of key and value text, from parsing through typed queries to saving.
 * Input reaches the object either through open, which reads a file written into a TempDir, or
 * through putValue, and is read back with isParam and the get methods. The save test goes full
 * circle: it writes a file, clears the object with close and opens its own output again.
 */
#include <gtest/gtest.h>

#include <string>

#include "TempDir.h"
#include "ybase/except/YFileException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/io/YInitFile.h"

namespace
{
// Mixes CRLF, LF and a last line without a line end. keep_alive occurs twice, so the later "off"
// must win over "on".
const char* const SAMPLE = "# settings\r\n"
                           "  keep_alive = on  \r\n"
                           "#enableLog=true\n"
                           "enableLog=true # note\n"
                           "u=a=b\n"
                           "no separator here\n"
                           "\n"
                           "\tport\t=\t8080abc\n"
                           "quoted=\"x y\"\n"
                           "empty=\n"
                           "=nokey\n"
                           "keep_alive=off\n"
                           "last=1";
} // namespace

TEST(YInitFile, ReadsPairsAsDescribed)
{
    TempDir dir;
    YInitFile ini;
    ini.open(dir.write("init.txt", SAMPLE).c_str(), "=");
    struct Case
    {
        const char* key;
        const char* value;
    } cases[] = {
        {"keep_alive", "off"}, {"enableLog", "true # note"}, {"u", "a=b"}, {"port", "8080abc"},
        {"quoted", "\"x y\""}, {"empty", ""},                {"", "nokey"}, {"last", "1"},
    };
    // A pair splits at its first separator, so u=a=b gives "a=b". Blanks around key and value go,
    // while quotes and a trailing "# note" stay in the value.
    for (const auto& c : cases)
    {
        EXPECT_TRUE(ini.isParam(c.key)) << c.key;
        EXPECT_STREQ(ini.getValue(c.key, "absent"), c.value) << c.key;
    }
    EXPECT_FALSE(ini.isParam("#enableLog"));
    EXPECT_FALSE(ini.isParam("no separator here"));
    EXPECT_FALSE(ini.isParam("KEEP_ALIVE"));
    EXPECT_STREQ(ini.getValue("missing", "def"), "def");
}

TEST(YInitFile, TypedQueries)
{
    YInitFile ini;
    struct FlagCase
    {
        const char* value;
        bool flag;
    } flags[] = {{"TRUE", true}, {"On", true},       {"yes", true},          {"1", false},
                 {"enabled", false}, {"", false},    {"true # note", false}, {"off", false}};
    // The default passed is the opposite of the expected flag, so a query that fell back to it
    // would fail.
    for (const auto& c : flags)
    {
        ini.putValue("f", c.value);
        EXPECT_EQ(ini.getFlagValue("f", !c.flag), c.flag) << c.value;
    }
    EXPECT_TRUE(ini.getFlagValue("absent", true));

    struct IntCase
    {
        const char* value;
        int number;
    } ints[] = {{"8080abc", 8080}, {"abc", 0}, {"-5", -5}, {"  +42", 42}, {"", 0}, {"99999999999", 2147483647}};
    // A stored value without digits gives 0, not the default 7, and a number too large for int
    // stops at 2147483647.
    for (const auto& c : ints)
    {
        ini.putValue("i", c.value);
        EXPECT_EQ(ini.getIntValue("i", 7), c.number) << c.value;
    }
    EXPECT_EQ(ini.getIntValue("absent", 7), 7);
}

TEST(YInitFile, PutFormsAndSave)
{
    TempDir dir;
    YInitFile ini;
    ini.open(dir.write("in.txt", "# c\nb=1\na = 2\nb=3\n").c_str(), "=");
    ini.putValue("i", -12);
    ini.putValue("u", 4000000000UL);
    ini.putValue("flag", true);
    ini.putValue("d", 2.0 / 3.0, 2);
    ini.putValue("a", "x");
    const std::string out = dir.file("out.txt");
    ini.save(out.c_str(), "=");
    // b keeps its first place but holds its last value, 3; the comment line is gone, and 2.0 / 3.0
    // with two decimals becomes 0.67.
    EXPECT_EQ(TempDir::read(out), "b=3\r\na=x\r\ni=-12\r\nu=4000000000\r\nflag=true\r\nd=0.67\r\n");

    ini.close();
    EXPECT_FALSE(ini.isParam("b"));
    ini.open(out.c_str(), "=");
    EXPECT_STREQ(ini.getValue("d", ""), "0.67");
}

TEST(YInitFile, LaterFilesOverrideEarlierOnes)
{
    TempDir dir;
    YInitFile ini;
    ini.open(dir.write("one.txt", "a=1\nb=1\n").c_str(), "=");
    ini.open(dir.write("two.txt", "b=2\nc=2\n").c_str(), "=");
    EXPECT_STREQ(ini.getValue("a", ""), "1");
    EXPECT_STREQ(ini.getValue("b", ""), "2");
    EXPECT_STREQ(ini.getValue("c", ""), "2");
}

TEST(YInitFile, OpeningFailuresReachTheCaller)
{
    TempDir dir;
    YInitFile ini;
    EXPECT_THROW(ini.open(dir.file("missing.txt").c_str(), "="), YFileNotFoundException);
    EXPECT_THROW(ini.open(dir.file("nofolder/x.txt").c_str(), "="), YFileException);
    EXPECT_THROW(ini.save(dir.file("nofolder/x.txt").c_str(), "="), YFileException);
}
