/*
 * Checks where Webserver::log sends a line and what the line looks like. The level decides between
 * error log, status log and neither, and separately, compared with the console level, whether
 * standard output shows it. The tests work in a RuntimeTestDirectory, read the log files back from
 * there and capture the output streams. The rest covers the origin prefix, header texts, writes
 * from several threads and the fallback when no log file can be written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/runtime/RuntimeTestDirectory.h"
#include "server/runtime/Webserver.h"
#include "ybase/except/YException.h"

namespace {

// Builds the settings of one connection; a zero address, port or number stands for a part that is
// not known.
ConnectionInfo origin(uint32_t address, const char* text, uint32_t port, uint32_t number)
{
    ConnectionInfo info;
    info.address = address;
    info.text = text;
    info.port = port;
    info.number = number;
    return info;
}

TEST(WebserverLog, OriginPrefixForms)
{
    // 192.168.0.5 in network byte order: first octet in the lowest byte.
    const uint32_t address = 192u | (168u << 8) | (0u << 16) | (5u << 24);
    // The cases drop one part after another: without an address the slash goes too, without a
    // number the "#" part, without a port the colon. A prefix that is not empty ends in a space,
    // so the message can follow directly.
    const ConnectionInfo full = origin(address, "localhost", 80, 3);
    EXPECT_STREQ(Webserver::formatOrigin(&full), "(192.168.0.5 / localhost:80 #3) ");
    const ConnectionInfo numbered = origin(0, "h", 81, 2);
    EXPECT_STREQ(Webserver::formatOrigin(&numbered), "(h:81 #2) ");
    const ConnectionInfo withPort = origin(0, "h", 81, 0);
    EXPECT_STREQ(Webserver::formatOrigin(&withPort), "(h:81) ");
    const ConnectionInfo textOnly = origin(0, "h", 0, 0);
    EXPECT_STREQ(Webserver::formatOrigin(&textOnly), "(h) ");
    const ConnectionInfo empty;
    EXPECT_STREQ(Webserver::formatOrigin(&empty), "");
    EXPECT_STREQ(Webserver::formatOrigin(nullptr), "");
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    // Moving on by one character, not by the needle's length, would count overlapping matches too;
    // the needles used here cannot overlap themselves.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(WebserverLog, LevelsReachTheirFilesAndTheConsole)
{
    struct Case {
        int consoleLevel;
        int level;
        bool console;
        bool errorLog;
        bool statusLog;
    };
    // The console shows a line when its level is at most the console level: with console level 0,
    // levels -1 and 0 appear and 1 does not. The files ignore the console level: -1 goes to the
    // error log, 0 and 1 to the status log, while 2 and -2 reach neither.
    const Case cases[] = {
        {0, -1, true, true, false}, {0, 0, true, false, true},  {0, 1, false, false, true},
        {0, 2, false, false, false}, {1, 1, true, false, true}, {2, 2, true, false, false},
        {1, -2, true, false, false}, {3, 2, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "console level " << c.consoleLevel << ", level " << c.level);
        // A new directory for each case keeps lines of an earlier case from satisfying the search.
        RuntimeTestDirectory dir;
        Webserver levelled;
        levelled.setLogLevel(c.consoleLevel);
        const ConnectionInfo from = origin(0, "client", 0, 0);
        testing::internal::CaptureStdout();
        levelled.log("the text", c.level, &from);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(console.find("(client) the text\n") != std::string::npos, c.console) << console;
        EXPECT_EQ(dir.read("log/error.log").find("(client) the text\n") != std::string::npos, c.errorLog);
        EXPECT_EQ(dir.read("log/status.log").find("(client) the text\n") != std::string::npos, c.statusLog);
    }
}

TEST(WebserverLog, HeaderTextsStandBetweenEmptyLinesWithoutTime)
{
    RuntimeTestDirectory dir;
    Webserver webserver;
    webserver.setLogLevel(3);
    testing::internal::CaptureStdout();
    webserver.log("GET / HTTP/1.1", 3, nullptr);
    // Comparing the whole output, not searching in it, proves that no time or other prefix stands
    // before the text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nGET / HTTP/1.1\n");
    webserver.setLogLevel(2);
    testing::internal::CaptureStdout();
    webserver.log("GET / HTTP/1.1", 3, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Neither call may have created the file, so level 3 is for the console alone.
    EXPECT_FALSE(dir.exists("log/status.log"));
}

TEST(WebserverLog, LinesAreAppendedWholeFromManyThreads)
{
    RuntimeTestDirectory dir;
    Webserver webserver;
    // Level 1 is above -1, so the 400 lines stay off the console and go to the file only.
    webserver.setLogLevel(-1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&webserver, t] {
            for (int i = 0; i < 100; ++i)
                webserver.log(std::string("thread " + std::to_string(t) + " line").c_str(), 1, nullptr);
        });
    for (auto& thread : threads)
        thread.join();
    const std::string status = dir.read("log/status.log");
    // Four threads with 100 lines each give 400 line ends. That alone would not reveal mixed
    // lines, so the loop below also looks for the complete text of each thread 100 times.
    EXPECT_EQ(count(status, "\n"), 400u);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(count(status, ": thread " + std::to_string(t) + " line\n"), 100u);
}

TEST(WebserverLog, LineThatNoFileTakesGoesToTheErrorStream)
{
    RuntimeTestDirectory dir;
    // With the directory gone neither log file can be opened. The line must then reach standard
    // error, and log must not throw, for a status line as well as an error line.
    std::filesystem::remove_all(dir.path / "log");
    Webserver webserver;
    webserver.setLogLevel(-1);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(webserver.log("status line", 1, nullptr));
    EXPECT_NO_THROW(webserver.log("error line", -1, nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": status line\n"), std::string::npos) << err;
    EXPECT_NE(err.find(": error line\n"), std::string::npos) << err;
}

} // namespace
