/*
 * Checks that YSpoolFile returns exactly the bytes written to it, more than once, and that the
 * folder it works in looks empty both during its life and afterwards. Data goes in through two
 * writes, and rewind must come before each full read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "TempDir.h"
#include "ybase/except/YException.h"
#include "ybase/io/YSpoolFile.h"

TEST(YSpoolFileTest, GivesBackWhatWasWrittenAndLeavesNoNameBehind)
{
    TempDir dir;
    std::string data;
    // The factor 7 is odd, so the pattern runs through all 256 byte values, NUL included.
    for (int i = 0; i < 300000; ++i)
        data.push_back(static_cast<char>(i * 7 + 3));
    {
        YSpoolFile spool(dir.path().c_str());
        spool.write(data.data(), 100000);
        spool.write(data.data() + 100000, data.size() - 100000);
        EXPECT_EQ(data.size(), spool.getSize());
        // The file is private and has no name in the folder.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        for (int round = 0; round < 2; ++round) {
            spool.rewind();
            std::string back;
            char piece[7000];
            // 300000 is no multiple of 7000, so a shorter piece must come too; a result of 0 marks
            // the end.
            for (unsigned long got; (got = spool.read(piece, sizeof piece)) > 0;)
                back.append(piece, got);
            EXPECT_EQ(data, back);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(YSpoolFileTest, MissingFolderRaises)
{
    TempDir dir;
    EXPECT_THROW(YSpoolFile spool(dir.file("missing").c_str()), YException);
}
