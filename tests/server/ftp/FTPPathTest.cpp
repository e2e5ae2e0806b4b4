/*
 * Checks the FTP parsing helpers with tables of inputs and expected results: how a client's path
 * is joined to the current directory and mapped below a home, which names are usable, how a
 * command line splits, and how data connection addresses are read. The calls are static and need
 * no files or sockets. Table rows run under SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/ftp/FTPCommand.h"
#include "server/ftp/FTPPath.h"

namespace {

TEST(FTPPath, MappingNeverClimbsAboveTheHome)
{
    struct Case {
        const char* current;
        const char* name;
        const char* virtualPath;
    };
    // Backslashes count as separators, and a leading one restarts at the root. Surplus ".." steps
    // are dropped rather than refused: from "/a/b", "../../../../c" removes b and a, ignores the
    // other two steps and yields "/c". Three dots are an ordinary name.
    const Case cases[] = {
        {"/", "", "/"},
        {"/", "a.txt", "/a.txt"},
        {"/sub", "a.txt", "/sub/a.txt"},
        {"/sub", "/a.txt", "/a.txt"},
        {"/sub", "\\a.txt", "/a.txt"},
        {"/sub", "x\\y/z", "/sub/x/y/z"},
        {"/", "../../a.txt", "/a.txt"},
        {"/a/b", "../../../../c", "/c"},
        {"/a/b", "..", "/a"},
        {"/a", "./././b//c/", "/a/b/c"},
        {"/", "..\\..\\etc\\passwd", "/etc/passwd"},
        {"/", "...", "/..."},
        {"/", "a/../../b/..", "/"},
        {"/a", "", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " + " + c.name);
        EXPECT_STREQ(FTPPath::virtualPath(c.current, c.name), c.virtualPath);
        // The virtual root maps to the home itself without a trailing slash, so "/" gives
        // "/srv/home" while "/sub/a.txt" gives "/srv/home/sub/a.txt".
        const std::string local = std::string("/srv/home") + (std::string(c.virtualPath) == "/" ? "" : c.virtualPath);
        EXPECT_STREQ(FTPPath::mapPath("/srv/home", c.current, c.name), local.c_str());
        // A home configured with a trailing slash must give the same result, with no doubled slash
        // at the join.
        EXPECT_STREQ(FTPPath::mapPath("/srv/home/", c.current, c.name), local.c_str());
    }
    EXPECT_STREQ(FTPPath::mapPath("/", "/", ".."), "/");
    EXPECT_STREQ(FTPPath::mapPath("/", "/", "a"), "/a");
    // An empty home stands for the working directory; the leading "./" keeps the result from
    // becoming the absolute path "/a".
    EXPECT_STREQ(FTPPath::mapPath("", "/", "a"), "./a");
    EXPECT_STREQ(FTPPath::mapPath("www", "/d", "../a"), "www/a");
}

TEST(FTPPath, ParentAndUsableNames)
{
    EXPECT_STREQ(FTPPath::parentOf("/a/b"), "/a");
    EXPECT_STREQ(FTPPath::parentOf("/a"), "/");
    EXPECT_STREQ(FTPPath::parentOf("/"), "/");

    EXPECT_TRUE(FTPPath::isUsableName("Grüße/日本.txt", 1024));
    EXPECT_FALSE(FTPPath::isUsableName(YString("a\xff", 2), 1024));
    // The explicit length keeps the embedded NUL in the string; taken as a plain literal it would
    // end after "a" and pass.
    EXPECT_FALSE(FTPPath::isUsableName(YString("a\0b", 3), 1024));
    EXPECT_TRUE(FTPPath::isUsableName(std::string(1024, 'a').c_str(), 1024));
    EXPECT_FALSE(FTPPath::isUsableName(std::string(1025, 'a').c_str(), 1024));
}

TEST(FTPCommand, SplitsAtTheFirstSpace)
{
    struct Case {
        const char* line;
        const char* name;
        const char* argument;
    };
    // The name is upper-cased and outer blanks are trimmed, but spaces inside the argument survive
    // because file names may contain them.
    const Case cases[] = {
        {"USER alice", "USER", "alice"},
        {"stor my file.txt", "STOR", "my file.txt"},
        {"  cwd   sub dir  ", "CWD", "sub dir"},
        {"pwd", "PWD", ""},
        {"NOOP\t", "NOOP", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const FTPCommand command = FTPCommand::parse(c.line);
        EXPECT_STREQ(command.name, c.name);
        EXPECT_STREQ(command.argument, c.argument);
    }
}

TEST(FTPDataAddress, PortAndExtendedPortArguments)
{
    struct Case {
        const char* argument;
        bool extended;
        bool valid;
        bool ipv6;
        const char* address;
        unsigned port;
    };
    // In the comma form the port is high byte times 256 plus low byte: 195 * 256 + 80 = 50000, and
    // a seventh number of 1 raises that to 50001. The extended form takes its first character as
    // the delimiter, needs a closing one, and requires the family number to match the address: 1
    // for IPv4, 2 for IPv6.
    const Case cases[] = {
        {"127,0,0,1,195,80", false, true, false, "127.0.0.1", 50000},
        {"10,1,2,3,0,21", false, true, false, "10.1.2.3", 21},
        {"127,0,0,1,195,80,1", false, true, false, "127.0.0.1", 50001},
        {"127,0,0,1,195", false, false, false, "", 0},
        {"127,0,0,1,256,80", false, false, false, "", 0},
        {"127,0,0,x,1,1", false, false, false, "", 0},
        {"127,0,0,1,1,-1", false, false, false, "", 0},
        {"|1|127.0.0.1|50000|", true, true, false, "127.0.0.1", 50000},
        {"|2|::1|2121|", true, true, true, "::1", 2121},
        {"!1!10.0.0.1!21!", true, true, false, "10.0.0.1", 21},
        {"|1|::1|2121|", true, false, false, "", 0},
        {"|2|127.0.0.1|2121|", true, false, false, "", 0},
        {"|3|127.0.0.1|2121|", true, false, false, "", 0},
        {"|1|127.0.0.1|70000|", true, false, false, "", 0},
        {"|1|127.0.0.1|", true, false, false, "", 0},
        {"1|127.0.0.1|21|", true, false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        FTPDataAddress parsed;
        const bool valid = c.extended ? FTPDataAddress::parseExtendedPort(c.argument, parsed)
                                      : FTPDataAddress::parsePort(c.argument, parsed);
        EXPECT_EQ(valid, c.valid);
        // The result is compared only after a successful parse, so the empty address and port 0 in
        // refused rows are fillers.
        if (valid) {
            EXPECT_EQ(parsed.ipv6, c.ipv6);
            EXPECT_STREQ(parsed.address, c.address);
            EXPECT_EQ(parsed.port, c.port);
        }
    }
}

}  // namespace
