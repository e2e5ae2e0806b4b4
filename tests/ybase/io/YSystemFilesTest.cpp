/*
 * Checks the YSystem helpers for existence tests, path splitting and the working directory. The
 * splitting cases run from a table and work on text alone, while the others use a real TempDir.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TempDir.h"
#include "ybase/system/YSystem.h"

TEST(YSystemFiles, ExistsFileTellsFilesFromDirectories)
{
    TempDir dir;
    const std::string file = dir.write("f.txt", "x");
    EXPECT_TRUE(YSystem::existsFile(file.c_str(), false));
    EXPECT_FALSE(YSystem::existsFile(file.c_str(), true));
    EXPECT_TRUE(YSystem::existsFile(dir.path().c_str(), true));
    EXPECT_FALSE(YSystem::existsFile(dir.path().c_str(), false));
    EXPECT_FALSE(YSystem::existsFile(dir.file("none").c_str(), false));
    EXPECT_FALSE(YSystem::existsFile(dir.file("none").c_str(), true));
    EXPECT_FALSE(YSystem::existsFile("", false));
}

TEST(YSystemFiles, ExtractPathAndExtension)
{
    struct Case
    {
        const char* path;
        const char* folder;
        const char* fileName;
        const char* extension;
    } cases[] = {
        {"C:/a/b.txt", "C:/a", "b.txt", "txt"},
        {"b.txt", "", "b.txt", "txt"},
        {"dir\\sub\\f.php", "dir\\sub", "f.php", "php"},
        {"www/a\\b", "www/a", "b", ""},
        {"a.tar.gz", "", "a.tar.gz", "gz"},
        {"README", "", "README", ""},
        {"dir.x/file", "dir.x", "file", "x/file"},
        {"/", "", "", ""},
    };
    for (const auto& c : cases)
    {
        // The starting text shows that an empty result really overwrites out, as with the folder
        // of "b.txt".
        YString out("unchanged");
        YSystem::extractPath(c.path, out, false);
        EXPECT_STREQ(out, c.folder) << c.path;
        YSystem::extractPath(c.path, out, true);
        EXPECT_STREQ(out, c.fileName) << c.path;
        // The extension is what follows the last dot of the whole path, so "dir.x/file" gives
        // "x/file".
        YSystem::extractFileExtension(c.path, out);
        EXPECT_STREQ(out, c.extension) << c.path;
    }
    YString out("kept");
    // An empty path is the exception: it leaves out as it was.
    YSystem::extractPath("", out, true);
    EXPECT_STREQ(out, "kept");
}

TEST(YSystemFiles, CurrentDirectoryRoundTrip)
{
    YString before;
    YSystem::getCurrentDirectory(before);
    EXPECT_EQ(before.length(), std::string(before).size());
    TempDir dir;
    ASSERT_TRUE(YSystem::setCurrentDirectory(dir.path().c_str()));
    YString now;
    YSystem::getCurrentDirectory(now);
    // The system reports the directory with symbolic links resolved, so the expected path must be
    // made canonical first.
    EXPECT_EQ(std::string(now), std::filesystem::canonical(dir.path()).string());
    EXPECT_FALSE(YSystem::setCurrentDirectory(dir.file("missing").c_str()));
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_TRUE(YSystem::setCurrentDirectory(before));
}
