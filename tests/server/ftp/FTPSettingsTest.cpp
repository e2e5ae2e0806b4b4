/*
 * Writes small configuration and user files into a test directory, loads them, and checks the
 * resulting settings and user table; a third test formats real directory entries as FTP listing
 * lines. Both loaders are also run on a file that does not exist, which must leave usable defaults
 * or an empty table. The listing test pins a file's time stamp so that its lines can be compared
 * in full.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/ftp/FTPListing.h"
#include "server/ftp/SUserCfg.h"
#include "server/ftp/YFTPServerCFG.h"
#include "server/runtime/RuntimeTestDirectory.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/time/YDate.h"

namespace {

TEST(YFTPServerCFG, KeysDefaultsAndMissingFile)
{
    RuntimeTestDirectory dir;
    YFTPServerCFG missing;
    // The second and third arguments are the fallbacks for host and document path, used here
    // because the file has not been written yet.
    missing.load("cfg/ftp.txt", "example.test", "/srv/www");
    EXPECT_FALSE(missing.enabled);
    EXPECT_STREQ(missing.host, "example.test");
    EXPECT_STREQ(missing.docPath, "/srv/www");
    EXPECT_EQ(missing.port, 0u);
    EXPECT_EQ(missing.parallelRequests, 0u);
    EXPECT_EQ(missing.idleTimeoutSeconds, 900u);

    dir.write("cfg/ftp.txt",
              "enableFTPServer=true\r\nftpHost=all\r\nftpPort=2121\r\ndocPath=data\\ftp\r\nallowAnonymous=yes\r\n"
              "parallelRequests=9999\r\npasvPortFrom=50000\r\npasvIPVisible=192.0.2.7\r\nidleTimeout=60\r\n");
    YFTPServerCFG cfg;
    cfg.load("cfg/ftp.txt", "example.test", "/srv/www");
    EXPECT_TRUE(cfg.enabled);
    EXPECT_STREQ(cfg.host, "all");
    EXPECT_EQ(cfg.port, 2121u);
    EXPECT_STREQ(cfg.docPath, "data/ftp");
    EXPECT_TRUE(cfg.allowAnonymous);
    // The file asks for 9999, which is cut to the maximum instead of being refused.
    EXPECT_EQ(cfg.parallelRequests, YFTPServerCFG::MAX_PARALLEL_REQUESTS);
    EXPECT_EQ(cfg.pasvPortFrom, 50000u);
    // Reading the bytes in memory order shows that the address is kept in network order, 192 first
    // and 7 last, whatever the byte order of the machine.
    const unsigned char* visible = reinterpret_cast<const unsigned char*>(&cfg.pasvIPVisible);
    EXPECT_EQ(visible[0], 192);
    EXPECT_EQ(visible[3], 7);
    EXPECT_EQ(cfg.idleTimeoutSeconds, 60u);
}

TEST(FTPUsers, UserFileLines)
{
    RuntimeTestDirectory dir;
    // A usable line has at least three fields. Blanks around fields are trimmed, an empty home is
    // allowed, a fourth field is ignored, and a line with two fields, like carol's, is dropped.
    // The second alice line replaces the first, which leaves alice, bob and dave.
    dir.write("cfg/ftpuser.txt",
              "# comment;x;y\r\n"
              "\r\n"
              "  alice ; $6$salt$hash ; /srv/alice  \r\n"
              "bob;$6$b$h;\r\n"
              "carol;only two\r\n"
              "\tdave;$6$d$h;home\\dave;extra\r\n"
              "alice;$6$second$h;/srv/alice2\r\n");
    FTPUserTable users;
    readFTPUsers("cfg/ftpuser.txt", users);
    EXPECT_EQ(users.size(), 3u);
    const SUserCfg* alice = users.get("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(alice->passwordHash, "$6$second$h");
    EXPECT_STREQ(alice->homeDirectory, "/srv/alice2");
    ASSERT_NE(users.get("bob"), nullptr);
    EXPECT_STREQ(users.get("bob")->homeDirectory, "");
    EXPECT_EQ(users.get("carol"), nullptr);
    ASSERT_NE(users.get("dave"), nullptr);
    EXPECT_STREQ(users.get("dave")->homeDirectory, "home/dave");

    // Loading a missing file empties the table, so users from the earlier load do not stay behind.
    readFTPUsers("cfg/none.txt", users);
    EXPECT_EQ(users.size(), 0u);
}

TEST(FTPListing, LineFormats)
{
    RuntimeTestDirectory dir;
    dir.write("list/file.bin", std::string(1234, 'x'));
    std::filesystem::create_directories(dir.path / "list" / "folder");
    // 2001-09-09 01:46:40 UTC
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "list/file.bin", times, 0), 0);

    // The pattern "*.*" also matches "folder", which has no dot, as well as "." and "..", giving
    // the four entries counted below.
    YDirectoryEntries entries("list", "*.*");
    YFileInfo entry;
    int seen = 0;
    while (entries.nextEntry(entry)) {
        const YString& name = entry.getFilename();
        const std::string mlsd(FTPListing::mlsdLine(entry));
        const std::string list(FTPListing::listLine(entry, 2001));
        if (name.equals("file.bin")) {
            EXPECT_EQ(mlsd, "type=file;modify=20010909014640;perm=;size=1234; file.bin\r\n");
            // The MLSD line carries UTC, but the LIST line uses local time, so the expected text
            // is computed here and the test holds in any time zone.
            YDate local(1000000000);
            const std::string when(local.format("%M %d %H:%i"));
            EXPECT_EQ(list, "-rw-r--r-- 1 root root          1234 " + when + " file.bin\r\n");
            // When the given year differs from the file's year, the line shows the year in place
            // of the time of day.
            const std::string older(FTPListing::listLine(entry, 2026));
            EXPECT_EQ(older, "-rw-r--r-- 1 root root          1234 " + std::string(local.format("%M %d %Y")) +
                                 " file.bin\r\n");
        } else if (name.equals("folder")) {
            // The folder's time depends on when the test runs, so only the start is compared;
            // rfind with position 0 returns 0 exactly when the text is a prefix.
            EXPECT_EQ(mlsd.rfind("type=dir;modify=", 0), 0u);
            EXPECT_EQ(list.rfind("drwxr-xr-x 2 root root          4096 ", 0), 0u);
        } else if (name.equals(".")) {
            EXPECT_EQ(mlsd.rfind("type=cdir;", 0), 0u);
        } else if (name.equals("..")) {
            EXPECT_EQ(mlsd.rfind("type=pdir;", 0), 0u);
        }
        // Names not expected above pass through the branches unchecked, so this count is what
        // reveals an extra or missing entry.
        ++seen;
    }
    EXPECT_EQ(seen, 4);
    EXPECT_STREQ(FTPListing::gmtTimestamp(0), "19700101000000");
}

}  // namespace
