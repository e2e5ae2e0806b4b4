/*
 * Checks YFile on regular files, a pipe and wrapped descriptors: lines, opening, writing,
 * positions, file information and ownership of handles. Reading a line fetches bytes beyond its
 * end, so much here concerns the position: a seekable file must stand right after the line, while
 * a pipe's surplus must be kept for the next read. Many tests write in an inner block, so that the
 * YFile is destroyed before the content is checked.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ybase/except/YEOFException.h"
#include "ybase/except/YFileException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "TempDir.h"

namespace
{
// The same YString is refilled by each readln, so every line is copied before the next call.
// Passing the length keeps a wrong one from going unnoticed.
std::vector<std::string> readAllLines(YFile& file, bool stripCR)
{
    std::vector<std::string> lines;
    YString line;
    while (file.readln(line, stripCR))
        lines.emplace_back(static_cast<const char*>(line), line.length());
    return lines;
}

// A pipe whose write end has delivered bytes and is closed.
struct FilledPipe
{
    int readEnd = -1;
    // Closing the write end lets a reader meet the end of the data instead of blocking. The bytes
    // must fit into the pipe's buffer, because nobody reads while this constructor writes. The
    // struct does not close readEnd; whoever uses it has to.
    explicit FilledPipe(const std::string& bytes)
    {
        int fds[2];
        // The ASSERT macros contain a return statement that is not allowed in a constructor, so
        // EXPECT is used here.
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        readEnd = fds[0];
    }
};
} // namespace

TEST(YFileReadln, SplitsLinesAsDescribed)
{
    const std::string longLine(300, 'q');
    // Only LF ends a line, and stripCR removes a CR just before that end or at the end of the
    // file. In "a\n\r" the last line is then empty and is not reported. 127 letters plus LF make
    // 128 bytes, the buffer edge that row is named for.
    struct Case
    {
        const char* what;
        std::string content;
        bool stripCR;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF line end", "a\r\nb", true, {"a", "b"}},
        {"final LF adds no empty line", "x\ny\n", true, {"x", "y"}},
        {"empty line in the middle", "a\n\nb\n", true, {"a", "", "b"}},
        {"CR alone ends nothing", "a\rb\n", true, {"a\rb"}},
        {"CR kept without stripCR", "a\r\nb\r\n", false, {"a\r", "b\r"}},
        {"line longer than the read-ahead buffer", longLine + "\nend", true, {longLine, "end"}},
        {"line end exactly at the buffer edge", std::string(127, 'w') + "\nz\n", true, {std::string(127, 'w'), "z"}},
        {"empty file", "", true, {}},
        {"last line CR only", "a\n\r", true, {"a"}},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        YFile file(dir.write("lines.txt", c.content).c_str());
        EXPECT_EQ(readAllLines(file, c.stripCR), c.lines) << c.what;
    }
}

TEST(YFileReadln, LeavesASeekableFileRightAfterTheLine)
{
    TempDir dir;
    const std::string path = dir.write("pos.txt", "first\r\nsecond line\nrest");
    YFile file(path.c_str());
    YString line;
    ASSERT_TRUE(file.readln(line, true));
    // "first" with CR and LF is 7 bytes: the CR counts for the position even though it was
    // stripped from the line.
    EXPECT_EQ(file.getPos(), 7u);
    char bytes[6] = {};
    file.read(bytes, 6);
    EXPECT_EQ(std::string(bytes, 6), "second");
    // readln continues in the middle of a line after the raw read took "second", so it returns
    // only the rest, with its leading blank.
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, " line");
    // The second line starts at 7 and has 11 letters and an LF, which makes 19. Four bytes remain,
    // so the end is not reached yet.
    EXPECT_EQ(file.getPos64(), 19u);
    EXPECT_FALSE(file.isEOF());
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "rest");
    EXPECT_TRUE(file.isEOF());
}

TEST(YFileReadln, KeepsReadAheadOfAPipeForTheNextRead)
{
    FilledPipe pipe("head\r\nbody bytes");
    // The flags say that the descriptor has no usable size or position and that the YFile may
    // close it.
    YFile file(pipe.readEnd, false, true);
    YString line;
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "head");
    // The position counts the 6 bytes handed out, not the further bytes already taken from the
    // pipe.
    EXPECT_EQ(file.getPos(), 6u);
    char body[10] = {};
    EXPECT_EQ(file.read(body, 10), 10u);
    EXPECT_EQ(std::string(body, 10), "body bytes");
    // All bytes have been read, yet the end is not known: on a pipe it shows only when a further
    // read brings nothing, as readByte does next.
    EXPECT_FALSE(file.isEOF());
    EXPECT_THROW(file.readByte(), YEOFException);
    EXPECT_TRUE(file.isEOF());
    // Positioning an unsized file does nothing.
    file.setPos(0);
    EXPECT_THROW(file.getSize(), YFileException);
}

TEST(YFileOpen, ReportsMissingFilesAndFolders)
{
    TempDir dir;
    const std::string missing = dir.file("missing.txt");
    try
    {
        YFile file(missing.c_str());
        FAIL() << "opened a missing file";
    }
    catch (const YFileNotFoundException& e)
    {
        EXPECT_EQ(std::string(e.getMessage()), "File not found: " + missing);
        EXPECT_EQ(e.getId(), -1);
        EXPECT_EQ(e.getSysErrCode(), static_cast<unsigned long>(ENOENT));
    }
    // A missing file in an existing folder and a missing folder are told apart: the first gives
    // YFileNotFoundException with id -1, the second YFileException with id -2. Neither handler
    // catches the other.
    const std::string inMissingFolder = dir.file("nofolder/x.txt");
    try
    {
        YFile file(inMissingFolder.c_str());
        FAIL() << "opened a file in a missing folder";
    }
    catch (const YFileException& e)
    {
        EXPECT_EQ(std::string(e.getMessage()), "Cannot open file: " + inMissingFolder);
        EXPECT_EQ(e.getId(), -2);
    }
}

TEST(YFileOpen, OpensDirectoriesOnlyWithModeZero)
{
    TempDir dir;
    YFile file;
    EXPECT_THROW(file.open(dir.path().c_str(), YFile::MODE_READ), YFileException);
    // Mode 0 opens a directory just far enough to ask for its information. The same object can be
    // used again after the failed open above.
    file.open(dir.path().c_str(), 0);
    EXPECT_TRUE(file.isOpen());
    YFileInfo info;
    file.getFileInfo(info);
    EXPECT_EQ(info.getFileType(), YFileInfo::TYPE_DIRECTORY);
}

TEST(YFileWrite, CreateTruncatesOrAppends)
{
    TempDir dir;
    const std::string path = dir.write("w.txt", "old\n");
    {
        YFile file;
        file.create(path.c_str(), true);
        // writeln adds CR and LF and counts them: 1 letter plus 2 bytes is 3.
        EXPECT_EQ(file.writeln("x"), 3u);
        EXPECT_EQ(file.write("yz"), 2u);
    }
    EXPECT_EQ(TempDir::read(path), "old\nx\r\nyz");
    {
        YFile file;
        file.create(path.c_str(), false);
        file.write("new", 3);
        file.flush();
    }
    EXPECT_EQ(TempDir::read(path), "new");
}

TEST(YFileWrite, FailsOnAReadOnlyFile)
{
    TempDir dir;
    // Constructing a YFile from a path alone opens it for reading, so the write below must fail.
    YFile file(dir.write("ro.txt", "r").c_str());
    try
    {
        file.write("x");
        FAIL() << "wrote to a read-only file";
    }
    catch (const YFileException& e)
    {
        EXPECT_STREQ(e.getMessage(), "Cannot write file.");
        EXPECT_EQ(e.getId(), -3);
    }
}

TEST(YFileWrite, CreatePrivateMakesOwnerOnlyFiles)
{
    TempDir dir;
    const std::string path = dir.write("key.pem", "public before");
    // The file exists with mode 0644 beforehand, because the mode given to open applies only to
    // files it creates. createPrivate must therefore tighten an existing file as well.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    {
        YFile file;
        file.createPrivate(path.c_str());
        file.write("secret");
    }
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TempDir::read(path), "secret");
}

TEST(YFileRead, ShortReadThrowsUntilRepositioned)
{
    TempDir dir;
    YFile file(dir.write("short.bin", "abcde").c_str());
    char bytes[8] = {};
    EXPECT_EQ(file.read(bytes, 2), 2u);
    try
    {
        file.read(bytes, 8);
        FAIL() << "read past the end";
    }
    catch (const YEOFException& e)
    {
        EXPECT_STREQ(e.getMessage(), "End of file reached.");
        EXPECT_EQ(e.getId(), -1);
    }
    // Two of five bytes were read before, so the request for 8 finds 3. They are in the buffer
    // although the call threw.
    EXPECT_EQ(file.getLastShortCount(), 3u);
    EXPECT_EQ(std::string(bytes, 3), "cde");
    // At the end each further read throws again, now with a short count of 0, until setPos moves
    // the file back.
    EXPECT_THROW(file.read(bytes, 1), YEOFException);
    EXPECT_EQ(file.getLastShortCount(), 0u);
    file.setPos(0);
    EXPECT_EQ(file.readByte(), 'a');
}

TEST(YFilePosition, ModesSkipMarkAndReset)
{
    TempDir dir;
    YFile file(dir.write("pos.bin", "0123456789").c_str());
    file.setPosMode(YFile::POS_END);
    // The file has 10 bytes, so three back from the end is position 7.
    file.setPos(-3);
    EXPECT_EQ(file.getPos(), 7u);
    file.setPosMode(YFile::POS_CURRENT);
    // From 7 two back is 5, and reading '5' leaves the position at 6, where the mark is set.
    // Skipping 2 leads to '8'.
    file.setPos(-2);
    EXPECT_EQ(file.readByte(), '5');
    file.mark();
    file.skip(2);
    EXPECT_EQ(file.readByte(), '8');
    // reset must return to position 6 although the mode is still POS_CURRENT, so the mark is not
    // taken as an offset from the current place.
    file.reset();
    EXPECT_EQ(file.readByte(), '6');
    // The mode stays in force until it is changed, so it is switched back here to make -1 mean a
    // place before the start.
    file.setPosMode(YFile::POS_BEGIN);
    try
    {
        file.setPos(-1);
        FAIL() << "moved before the start";
    }
    catch (const YFileException& e)
    {
        EXPECT_STREQ(e.getMessage(), "Cannot set file pointer.");
        EXPECT_EQ(e.getId(), -5);
    }
}

TEST(YFilePosition, HandlesFilesBeyondFourGiB)
{
    TempDir dir;
    const std::string path = dir.file("big.bin");
    const uint64_t fiveGiB = 5ULL << 30;
    {
        YFile file;
        file.create(path.c_str(), false);
        file.setPos64(static_cast<int64_t>(fiveGiB)); // sparse: no blocks are written
        file.write("z");
        EXPECT_EQ(file.getPos64(), fiveGiB + 1);
    }
    YFile file(path.c_str());
    EXPECT_EQ(file.getSize64(), fiveGiB + 1);
    // 5 GiB plus 1 is 0x140000001, and the 32-bit result loses the leading 1. For files of 4 GiB
    // and more only getSize64 gives the true size.
    EXPECT_EQ(file.getSize(), 0x40000001u); // the low 32 bits
    file.setPosMode(YFile::POS_END);
    file.setPos(-1);
    EXPECT_EQ(file.getPos64(), fiveGiB);
    EXPECT_EQ(file.readByte(), 'z');
    EXPECT_TRUE(file.isEOF());

    YFileInfo info;
    file.getFileInfo(info);
    EXPECT_EQ(info.getFileSize(), static_cast<int64_t>(fiveGiB + 1));

    // A directory listing gets the size on a different path than an open file does, so the large
    // value is checked there too.
    YDirectoryEntries entries(dir.path().c_str(), "big.bin");
    ASSERT_TRUE(entries.nextEntry(info));
    EXPECT_STREQ(info.getFilename(), "big.bin");
    EXPECT_EQ(info.getFileSize(), static_cast<int64_t>(fiveGiB + 1));
}

TEST(YFileInfoOfFile, CarriesNameTypeAndTimes)
{
    TempDir dir;
    const std::string path = dir.write("info.txt", "12345");
    // The first time is the last access and the second the last change. They differ so that a
    // mix-up shows, and nothing is read from the file before the check, since reading may move the
    // access time.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    YFile file(path.c_str());
    YFileInfo info;
    file.getFileInfo(info);
    EXPECT_EQ(std::string(info.getFilename()), path);
    EXPECT_EQ(info.getFileType(), YFileInfo::TYPE_FILE);
    EXPECT_EQ(info.getFileSize(), 5);
    EXPECT_EQ(info.getTimeLastAccess(), 1000000000u);
    EXPECT_EQ(info.getTimeLastModified(), 1200000000u);
    // utimensat cannot set a creation time, so the test can only ask for a value other than 0.
    EXPECT_GT(info.getTimeCreation(), 0u);
    YString name;
    EXPECT_TRUE(file.getRealFilename(name));
    EXPECT_EQ(std::string(name), path);
}

TEST(YFileHandles, WrappedHandleStaysOpenWhenNotClosable)
{
    TempDir dir;
    const std::string path = dir.write("wrap.txt", "line\n");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The last flag marks the descriptor as not closable: it stays with the caller, who closes
        // it after the checks below.
        YFile file(fd, true, false);
        YString line;
        EXPECT_TRUE(file.readln(line, true));
        EXPECT_EQ(file.getHandle(), fd);
        file.close();
        EXPECT_TRUE(file.isOpen()); // close does nothing on a file that is not closable
    }
    // F_GETFD returns the descriptor's flags while it is open and -1 once it is closed, so
    // equality also shows that the close-on-exec flag is unchanged.
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC); // still open after the object is gone
    ::close(fd);

    YFile owned(path.c_str());
    // Files that YFile opens itself carry close-on-exec, so a program started through exec does
    // not inherit them.
    EXPECT_TRUE(fcntl(owned.getHandle(), F_GETFD) & FD_CLOEXEC);
    owned.close();
    EXPECT_FALSE(owned.isOpen());
}

TEST(YFileHandles, StreamWritesThroughTheFile)
{
    TempDir dir;
    const std::string path = dir.file("stream.txt");
    {
        YFile file;
        file.create(path.c_str(), false);
        FILE* stream = file.getFileStream();
        ASSERT_NE(stream, nullptr);
        // A second call must return the same stream. Two streams on one file would buffer
        // separately and could mix up the order of the output.
        EXPECT_EQ(file.getFileStream(), stream);
        std::fputs("via stream", stream);
        // fputs may leave the text in the stream's own buffer, so flush has to cover the stream as
        // well as the file.
        file.flush();
    }
    EXPECT_EQ(TempDir::read(path), "via stream");
}
