/*
 * Checks what is reported about a path: whether it counts as a file or a directory when links are
 * involved, and whether the information filled in while opening agrees with a later getFileInfo.
 * The tests use real links and files in a temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "TempDir.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/system/YSystem.h"

// Links are judged by what they point to; a dangling link still names
// something that exists (a file, not a directory).
TEST(YFileStatus, LinksAreFollowedAndDanglingOnesExist)
{
    TempDir dir;
    std::string file = dir.write("file.txt", "abc");
    ASSERT_EQ(symlink(file.c_str(), dir.file("to-file").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("to-dir").c_str()), 0);
    // symlink does not check its target, so a link to a missing file can be made directly.
    ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("dangling").c_str()), 0);
    // existsFile asks for a file with false and for a directory with true, and no row expects
    // both. "missing/deeper" covers a path whose folder is absent as well.
    const struct {
        const char* name;
        bool isFile;
        bool isDirectory;
    } cases[] = {
        {"file.txt", true, false}, {"to-file", true, false}, {"to-dir", false, true},
        {"dangling", true, false}, {"missing", false, false}, {"missing/deeper", false, false},
    };
    for (const auto& c : cases) {
        std::string path = dir.file(c.name);
        EXPECT_EQ(YSystem::existsFile(path.c_str(), false), c.isFile) << c.name;
        EXPECT_EQ(YSystem::existsFile(path.c_str(), true), c.isDirectory) << c.name;
    }
}

TEST(YFileStatus, OpenWithInfoMatchesGetFileInfo)
{
    TempDir dir;
    std::string path = dir.write("data.bin", std::string(5000, 'x'));
    YFile file;
    YFileInfo atOpen;
    file.open(path.c_str(), YFile::MODE_READ, atOpen);
    YFileInfo later;
    file.getFileInfo(later);
    EXPECT_EQ(atOpen.getFilename(), later.getFilename());
    EXPECT_EQ(atOpen.getFileType(), later.getFileType());
    // The size is compared with the known 5000 and not only with the later value, since two
    // equally wrong results would agree.
    EXPECT_EQ(atOpen.getFileSize(), 5000);
    EXPECT_EQ(atOpen.getTimeLastModified(), later.getTimeLastModified());
    EXPECT_EQ(atOpen.getTimeCreation(), later.getTimeCreation());

    YFile directory;
    YFileInfo unused;
    // The overload that fills in file information must refuse a directory in read mode too.
    EXPECT_ANY_THROW(directory.open(dir.path().c_str(), YFile::MODE_READ, unused));
}
