/*
 * Checks directory listing by name pattern, first with the matcher alone and then on a temporary
 * directory. The helper list drains a YDirectoryEntries into a set, because the order in which a
 * file system returns entries is not fixed. nextEntry fills the YFileInfo it is given and returns
 * false when nothing is left, which is also how a missing directory shows itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "TempDir.h"
#include "ybase/io/YDirectoryEntries.h"

namespace
{
// Each name is built with its reported length, so a wrong length shows up as missing or extra
// bytes in the set.
std::set<std::string> list(const std::string& directory, const char* pattern)
{
    std::set<std::string> names;
    YDirectoryEntries entries(directory.c_str(), pattern);
    YFileInfo info;
    while (entries.nextEntry(info))
        names.insert(std::string(info.getFilename(), info.getFilename().length()));
    return names;
}
} // namespace

TEST(YDirectoryEntries, MatchesWildcardsLikeTheDesktopSystem)
{
    // The rows fix the less obvious rules: ".*" at the end also accepts a name without a dot, so
    // README matches "*.*" and "README.*". A question mark needs one character, case counts, and
    // the pattern must cover the whole name, so "*.b" rejects a.b.c.
    struct Case
    {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"index.html", "*.*", true},  {"README", "*.*", true},        {".", "*.*", true},
        {"a.b.c", "*.c", true},       {"a.b.c", "*.b", false},        {"README", "README.*", true},
        {"x.php", "*.php", true},     {"x.php5", "*.php", false},     {"x.PHP", "*.php", false},
        {"ab", "a?", true},           {"a", "a?", false},             {"anything", "*", true},
        {"index.html", "index.html", true}, {"index.htm", "index.html", false}, {"aXbXc", "a*b*c", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(YDirectoryEntries::matchesPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

TEST(YDirectoryEntries, ListsEntriesWithTypesAndSizes)
{
    TempDir dir;
    dir.write("a.txt", "123");
    dir.write("noext", "");
    std::filesystem::create_directory(dir.file("sub"));

    // The entries "." and ".." are part of the listing, so a caller that descends into folders has
    // to skip them.
    EXPECT_EQ(list(dir.path(), "*.*"), (std::set<std::string>{".", "..", "a.txt", "noext", "sub"}));
    EXPECT_EQ(list(dir.path(), "*.txt"), (std::set<std::string>{"a.txt"}));
    // A path to a file with an empty pattern yields that file itself, under its bare name.
    EXPECT_EQ(list(dir.file("a.txt"), ""), (std::set<std::string>{"a.txt"}));

    YDirectoryEntries entries(dir.path().c_str(), "*.*");
    YFileInfo info;
    int seen = 0;
    while (entries.nextEntry(info))
    {
        const std::string name(info.getFilename());
        EXPECT_EQ(info.getFilename().length(), name.size());
        if (name == "sub" || name == "." || name == "..")
            EXPECT_EQ(info.getFileType(), YFileInfo::TYPE_DIRECTORY) << name;
        else
            EXPECT_EQ(info.getFileType(), YFileInfo::TYPE_FILE) << name;
        if (name == "a.txt")
        {
            EXPECT_EQ(info.getFileSize(), 3);
            EXPECT_GT(info.getTimeLastModified(), 0u);
        }
        ++seen;
    }
    // The five are ".", "..", a.txt, noext and sub. Asking again after the end must go on
    // returning false.
    EXPECT_EQ(seen, 5);
    EXPECT_FALSE(entries.nextEntry(info));
}

TEST(YDirectoryEntries, MissingDirectoryHasNoEntries)
{
    TempDir dir;
    EXPECT_TRUE(list(dir.file("missing"), "*.*").empty());
    EXPECT_TRUE(list(dir.path(), "*.none").empty());
    EXPECT_TRUE(list("", "").empty());
}
