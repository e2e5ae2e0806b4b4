/*
 * Checks copying and removing whole directory trees, above all how symbolic links are handled,
 * since a walk that followed them would reach files outside the tree. makeTree builds the same
 * starting point for each test, with two links into a sibling folder whose file must survive.
 * Removal deletes the links themselves, while copying turns a link to a file into a plain file and
 * fails at a link to a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TempDir.h"
#include "ybase/except/YFileException.h"
#include "ybase/io/YFileOperations.h"

namespace fs = std::filesystem;

namespace
{
// a/one.txt, a/sub/two.txt, a/sub/deeper/ (empty), a/link-out -> outside/,
// a/link-file -> outside/kept.txt
void makeTree(const TempDir& dir)
{
    // The folders have to come first, because TempDir::write opens a file but creates no folders.
    fs::create_directories(dir.file("a/sub/deeper"));
    fs::create_directories(dir.file("outside"));
    dir.write("a/one.txt", "one");
    dir.write("a/sub/two.txt", "two");
    dir.write("outside/kept.txt", "kept");
    fs::create_directory_symlink(dir.file("outside"), dir.file("a/link-out"));
    fs::create_symlink(dir.file("outside/kept.txt"), dir.file("a/link-file"));
}
} // namespace

TEST(YFileOperationsTree, RemoveTreeRemovesLinksButNeverWhatTheyPointTo)
{
    TempDir dir;
    makeTree(dir);
    YFileOperations::removeTree(dir.file("a").c_str());
    // symlink_status does not follow links, so this would also notice a leftover dangling link
    // under the name a.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("a"))));
    EXPECT_EQ(TempDir::read(dir.file("outside/kept.txt")), "kept");
}

TEST(YFileOperationsTree, RemoveTreeOfAFileOrALinkFails)
{
    TempDir dir;
    makeTree(dir);
    EXPECT_THROW(YFileOperations::removeTree(dir.file("a/one.txt").c_str()), YFileException);
    // A link to a folder is refused as the root of a removal. Following it would empty the folder
    // outside.
    EXPECT_THROW(YFileOperations::removeTree(dir.file("a/link-out").c_str()), YFileException);
    EXPECT_EQ(TempDir::read(dir.file("outside/kept.txt")), "kept");
    EXPECT_TRUE(YFileOperations::isSymbolicLink(dir.file("a/link-out").c_str()));
    EXPECT_FALSE(YFileOperations::isSymbolicLink(dir.file("a/one.txt").c_str()));
}

TEST(YFileOperationsTree, CopyTreeCopiesFilesAndFoldersWithoutEnteringLinkedFolders)
{
    TempDir dir;
    makeTree(dir);
    // A link to a folder cannot be copied as a file: the walk ends there.
    fs::remove(dir.file("a/link-out"));
    YFileOperations::copyTree(dir.file("a").c_str(), dir.file("b").c_str());
    EXPECT_EQ(TempDir::read(dir.file("b/one.txt")), "one");
    EXPECT_EQ(TempDir::read(dir.file("b/sub/two.txt")), "two");
    EXPECT_TRUE(fs::is_directory(dir.file("b/sub/deeper")));
    // A link to a file is copied as the file's content.
    EXPECT_FALSE(fs::is_symlink(dir.file("b/link-file")));
    EXPECT_EQ(TempDir::read(dir.file("b/link-file")), "kept");

    fs::create_directory_symlink(dir.file("outside"), dir.file("a/link-out"));
    // The copy may have created part of c before it reaches the link and throws. The test requires
    // only that nothing behind the link was copied.
    EXPECT_THROW(YFileOperations::copyTree(dir.file("a").c_str(), dir.file("c").c_str()), YFileException);
    EXPECT_FALSE(fs::exists(dir.file("c/link-out/kept.txt")));
}

TEST(YFileOperationsTree, CopyTreeNeedsANewTarget)
{
    TempDir dir;
    makeTree(dir);
    fs::create_directories(dir.file("b"));
    // Even an empty existing target is refused, and it must stay empty: trees are not merged.
    EXPECT_THROW(YFileOperations::copyTree(dir.file("a").c_str(), dir.file("b").c_str()), YFileException);
    EXPECT_TRUE(fs::is_empty(dir.file("b")));
    // The source must be a directory; a single file is refused here.
    EXPECT_THROW(YFileOperations::copyTree(dir.file("a/one.txt").c_str(), dir.file("c").c_str()), YFileException);
}
