/*
 * Checks file operations on a real temporary directory: creating, deleting, renaming, copying,
 * deciding whether a path lies inside a root, and replacing a file through a temporary one.
 * Failures surface as exceptions, and after many of them the tests look at the disk to see that
 * nothing was overwritten or left behind. The temporary file follows a protocol: write through
 * getFile, then commit; destroying it without a commit leaves the target as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "TempDir.h"
#include "ybase/except/YException.h"
#include "ybase/except/YFileException.h"
#include "ybase/io/YFileOperations.h"
#include "ybase/io/YTemporaryFile.h"

namespace fs = std::filesystem;

TEST(YFileOperations, DirectoriesFilesAndTheirFailures)
{
    TempDir dir;
    const std::string folder = dir.file("made");
    YFileOperations::createDirectory(folder.c_str());
    EXPECT_TRUE(fs::is_directory(folder));
    // The file makes the folder non-empty, which the removeDirectory row below needs in order to
    // fail. It is deleted at the end so that the same call can succeed.
    dir.write("made/f.txt", "x");

    // Each row must throw with id -6, a message that ends in the full path, and a system error
    // code other than 0. The lambdas capture by reference, so folder and missing have to outlive
    // the table.
    struct Failure {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const std::string missing = dir.file("missing/deeper");
    const Failure failures[] = {
        {"existing directory", [&] { YFileOperations::createDirectory(folder.c_str()); },
         "Cannot create directory: " + folder},
        {"missing parent", [&] { YFileOperations::createDirectory(missing.c_str()); },
         "Cannot create directory: " + missing},
        {"directory not empty", [&] { YFileOperations::removeDirectory(folder.c_str()); },
         "Cannot remove directory: " + folder},
        {"file as directory", [&] { YFileOperations::removeFile(folder.c_str()); }, "Cannot delete file: " + folder},
        {"missing file", [&] { YFileOperations::removeFile(missing.c_str()); }, "Cannot delete file: " + missing},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        try {
            f.call();
            // ADD_FAILURE records the miss and carries on, so the remaining rows still run; FAIL
            // would leave the test here.
            ADD_FAILURE() << "no exception";
        } catch (const YFileException& e) {
            EXPECT_EQ(e.getId(), -6);
            EXPECT_EQ(std::string(e.getMessage()), f.message);
            EXPECT_NE(e.getSysErrCode(), 0u);
        }
    }
    YFileOperations::removeFile(dir.file("made/f.txt").c_str());
    YFileOperations::removeDirectory(folder.c_str());
    EXPECT_FALSE(fs::exists(folder));
}

TEST(YFileOperations, RenameReplacesOnlyWhenAsked)
{
    TempDir dir;
    const std::string a = dir.write("a.txt", "A");
    const std::string b = dir.write("b.txt", "B");
    // Without the flag an existing target makes the rename fail, and the target must still read
    // "B" afterwards.
    EXPECT_THROW(YFileOperations::rename(a.c_str(), b.c_str(), false), YFileException);
    EXPECT_EQ(TempDir::read(b), "B");
    YFileOperations::rename(a.c_str(), b.c_str(), true);
    EXPECT_EQ(TempDir::read(b), "A");
    EXPECT_FALSE(fs::exists(a));
    YFileOperations::rename(b.c_str(), dir.file("c.txt").c_str(), false);
    EXPECT_EQ(TempDir::read(dir.file("c.txt")), "A");
    fs::create_directory(dir.file("d"));
    YFileOperations::rename(dir.file("d").c_str(), dir.file("e").c_str(), false);
    EXPECT_TRUE(fs::is_directory(dir.file("e")));
    try {
        // Permission to replace does not help when the source is missing. The message names both
        // paths.
        YFileOperations::rename(dir.file("none").c_str(), dir.file("x").c_str(), true);
        ADD_FAILURE() << "no exception";
    } catch (const YFileException& e) {
        EXPECT_EQ(std::string(e.getMessage()), "Cannot rename " + dir.file("none") + " to " + dir.file("x"));
    }
}

TEST(YFileOperations, CopyNeverOverwrites)
{
    TempDir dir;
    // The size is chosen so that a copy that stops after a first small block shows up in the
    // comparison.
    const std::string big(200000, 'z');
    const std::string source = dir.write("source.bin", big);
    const std::string existing = dir.write("existing.bin", "keep");
    YFileOperations::copyFile(source.c_str(), dir.file("copy.bin").c_str());
    EXPECT_EQ(TempDir::read(dir.file("copy.bin")), big);
    EXPECT_THROW(YFileOperations::copyFile(source.c_str(), existing.c_str()), YFileException);
    EXPECT_EQ(TempDir::read(existing), "keep");
    // The wider YException is expected because a missing source may be reported as
    // YFileNotFoundException, which is not a YFileException.
    EXPECT_THROW(YFileOperations::copyFile(dir.file("none").c_str(), dir.file("n2").c_str()), YException);
    EXPECT_FALSE(fs::exists(dir.file("n2")));
    // A directory is refused as a source, and as with the missing source no empty target may stay
    // behind.
    EXPECT_THROW(YFileOperations::copyFile(dir.path().c_str(), dir.file("n3").c_str()), YFileException);
    EXPECT_FALSE(fs::exists(dir.file("n3")));
}

TEST(YFileOperations, RegularFilesOnly)
{
    TempDir dir;
    const std::string file = dir.write("f.txt", "x");
    // Opening a pipe for reading normally blocks until a writer appears, so a caller wants this
    // answer before it opens the path.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    fs::create_symlink(file, dir.file("link"));
    EXPECT_TRUE(YFileOperations::isRegularFile(file.c_str()));
    EXPECT_TRUE(YFileOperations::isRegularFile(dir.file("link").c_str()));
    EXPECT_FALSE(YFileOperations::isRegularFile(dir.file("pipe").c_str()));
    EXPECT_FALSE(YFileOperations::isRegularFile(dir.path().c_str()));
    EXPECT_FALSE(YFileOperations::isRegularFile(dir.file("none").c_str()));
    EXPECT_FALSE(YFileOperations::isRegularFile("/dev/null"));
}

TEST(YFileOperations, ResolvedPathsAndContainment)
{
    TempDir dir;
    const std::string root = dir.file("home");
    fs::create_directories(root + "/sub");
    dir.write("home/in.txt", "in");
    dir.write("secret.txt", "secret");
    // The links cover the ways out of the root: to a file beside it, to its parent folder, and to
    // a path that does not exist. link_in stays inside, and home_link is a second name for the
    // root itself.
    fs::create_symlink(dir.file("secret.txt"), root + "/link_out");
    // A relative link is resolved from the folder that holds it, so this one leads from sub back
    // to in.txt in the root.
    fs::create_symlink("../in.txt", root + "/sub/link_in");
    fs::create_symlink(dir.path(), root + "/dir_out");
    fs::create_symlink(dir.file("nowhere/x"), root + "/dangling");
    fs::create_symlink(root, dir.file("home_link"));

    YString resolved;
    EXPECT_TRUE(YFileOperations::resolvePath((root + "/sub/../in.txt").c_str(), resolved));
    // The expected path starts from the canonical root because the temporary folder may itself lie
    // behind a link.
    EXPECT_EQ(std::string(resolved), fs::canonical(root).string() + "/in.txt");
    // The last component may be missing as long as its folder exists, so a path can be checked
    // before the file is created. With "missing/new.txt" the folder is absent too, and the call
    // returns false.
    EXPECT_TRUE(YFileOperations::resolvePath((root + "/new.txt").c_str(), resolved));
    EXPECT_EQ(std::string(resolved), fs::canonical(root).string() + "/new.txt");
    // A dangling link is not treated like a new name: creating a file through it would write
    // wherever the link points.
    EXPECT_FALSE(YFileOperations::resolvePath((root + "/dangling").c_str(), resolved));
    EXPECT_FALSE(YFileOperations::resolvePath((root + "/missing/new.txt").c_str(), resolved));

    struct Case {
        std::string path;
        bool inside;
    };
    // The resolved place decides, not the spelling. dir_out/home/in.txt leaves through a link and
    // comes back to in.txt, so it is inside. "homework" begins with the letters of "home" but is a
    // different name, so comparing prefixes alone would wrongly accept it.
    const Case cases[] = {
        {root, true},
        {root + "/in.txt", true},
        {root + "/new.txt", true},
        {root + "/sub/link_in", true},
        {root + "/link_out", false},
        {root + "/dir_out", false},
        {root + "/dir_out/secret.txt", false},
        {root + "/dir_out/home/in.txt", true},
        {root + "/dangling", false},
        {root + "/..", false},
        {dir.file("secret.txt"), false},
        {dir.file("homework"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(YFileOperations::isInside(c.path.c_str(), root.c_str()), c.inside);
        // The root may itself be reached through a link.
        EXPECT_EQ(YFileOperations::isInside(c.path.c_str(), dir.file("home_link").c_str()), c.inside);
    }
}

TEST(YTemporaryFile, CommitReplacesTheTargetAndDiscardLeavesIt)
{
    TempDir dir;
    const std::string target = dir.write("target.txt", "old");
    {
        YTemporaryFile temporary(target.c_str());
        temporary.getFile().write("half");
        // The temporary file lies beside its target and so normally on the same file system, where
        // a rename can replace the target in one step.
        EXPECT_EQ(fs::path(std::string(temporary.getPath())).parent_path(), fs::path(dir.path()));
        EXPECT_EQ(TempDir::read(target), "old");
    }
    EXPECT_EQ(TempDir::read(target), "old");
    // One remaining entry, the target, shows that the destructor removed the uncommitted file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    YTemporaryFile temporary(target.c_str());
    temporary.getFile().write("new content");
    temporary.commit();
    EXPECT_EQ(TempDir::read(target), "new content");
    // The object still exists at this point, so the count shows that commit itself leaves no
    // second file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    YTemporaryFile fresh(dir.file("fresh.txt").c_str());
    fresh.getFile().write("f");
    fresh.commit();
    struct stat info {};
    ASSERT_EQ(stat(dir.file("fresh.txt").c_str(), &info), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
    // 022, for example, a new file is expected to have mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);

    // When the target already exists its mode must carry over: 0600 stays 0600 and is not widened
    // to the default for new files.
    chmod(target.c_str(), 0600);
    YTemporaryFile again(target.c_str());
    again.getFile().write("private");
    again.commit();
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(TempDir::read(target), "private");

    // The temporary file needs the target's folder, so a missing folder already fails in the
    // constructor, before anything is written.
    EXPECT_THROW(YTemporaryFile(dir.file("missing/x.txt").c_str()), YFileException);
}
