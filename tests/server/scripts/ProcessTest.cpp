/*
 * Runs Process against real child programs such as sh, env and sleep, so it needs a POSIX system
 * with /proc. A child is started from one command line or from a vector of words, its output is
 * drained with readAll until end of file, and waitFor, terminate or destruction ends the run.
 * processExists looks from outside the class to see that children are really gone. Timeouts and
 * failed starts both arrive as a YException with id -1.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/scripts/Process.h"
#include "ybase/except/YException.h"

namespace {

// Everything the child writes to its standard output, until it ends.
std::string readAll(int fd)
{
    std::string out;
    char buffer[4096];
    ssize_t got;
    // read returns 0 only once every holder of the pipe's write end has closed it, so a background
    // process that inherited the pipe keeps this loop waiting even after the direct child has
    // ended.
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(got));
    return out;
}

// Alive and not a zombie (a container's first process may never reap orphans).
bool processExists(pid_t pid)
{
    // Signal 0 delivers nothing; it only tests whether the pid can be signalled.
    if (kill(pid, 0) != 0)
        return false;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* stat = fopen(path.c_str(), "r");
    if (!stat)
        return false;
    char state = '?';
    // Starred conversions are not counted, so a good read yields 1: from "12 (sleep) S" only the
    // state S is stored.
    int scanned = fscanf(stat, "%*d (%*[^)]) %c", &state);
    fclose(stat);
    return scanned == 1 && state != 'Z';
}

}  // namespace

TEST(ProcessTest, CommandLinesSplitIntoWordsWithoutAShell)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"php-cgi -b /tmp/x", {"php-cgi", "-b", "/tmp/x"}},
        {"  a\t b  ", {"a", "b"}},
        {"php-cgi -c \"/my dir/php.ini\" -b x", {"php-cgi", "-c", "/my dir/php.ini", "-b", "x"}},
        {"say \"a \\\"quoted\\\" word\"", {"say", "a \"quoted\" word"}},
        {"x\"y z\"w", {"xy zw"}},
        {"empty \"\" arg", {"empty", "", "arg"}},
        {"a;rm -rf $HOME", {"a;rm", "-rf", "$HOME"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<YString> words = Process::splitCommandLine(c.line);
        std::vector<std::string> got;
        for (const YString& w : words)
            got.emplace_back(w);
        EXPECT_EQ(c.words, got) << c.line;
    }
}

TEST(ProcessTest, WaitForWithoutAChildReturnsAtOnce)
{
    Process process;
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(0, process.waitFor(10000));
    process.terminate();  // nothing to do
}

TEST(ProcessTest, ChildReadsInputAndWritesOutput)
{
    Process process;
    ASSERT_TRUE(process.start("sh -c \"tr a-z A-Z; echo err >&2\"", nullptr));
    ASSERT_GT(write(process.getStdInWrite(), "hello", 5), 0);
    // tr reads until end of input, so without this close it would never finish and the readAll
    // below would block.
    process.closeStdInWrite();
    EXPECT_EQ("HELLO", readAll(process.getStdOutRead()));
    EXPECT_EQ("err\n", readAll(process.getStdErrRead()));
    EXPECT_EQ(0, process.waitFor(5000));
    EXPECT_FALSE(process.isRunning());
    EXPECT_TRUE(WIFEXITED(process.getExitStatus()));
}

TEST(ProcessTest, WordsReachTheChildUnchangedAndNonAsciiToo)
{
    Process process;
    std::vector<YString> words = {"printf", "%s|%s", "a \"b\" c", "Grüße/日本"};
    process.start(words, "printf ...", nullptr);
    EXPECT_EQ("a \"b\" c|Grüße/日本", readAll(process.getStdOutRead()));
}

TEST(ProcessTest, EnvironmentBlockIsExactlyWhatTheChildSees)
{
    const char block[] = "ALPHA=1\0BETA=two words\0";  // the literal adds the final NUL
    Process process;
    process.start("/usr/bin/env", block);
    // env prints its whole environment, so an inherited variable would show up as an extra line.
    EXPECT_EQ("ALPHA=1\nBETA=two words\n", readAll(process.getStdOutRead()));

    setenv("CORVANE_PROCESS_TEST", "inherited", 1);
    Process inherits;
    inherits.start("/usr/bin/env", nullptr);
    EXPECT_NE(std::string::npos, readAll(inherits.getStdOutRead()).find("CORVANE_PROCESS_TEST=inherited"));
    unsetenv("CORVANE_PROCESS_TEST");
}

TEST(ProcessTest, WaitForTimesOutWithTheCommandLineAndDestructionKillsTheChild)
{
    pid_t pid;
    {
        Process process;
        process.start("sleep 30", nullptr);
        pid = process.getProcessHandle();
        try {
            process.waitFor(100);
            FAIL() << "no timeout";
        } catch (const YException& e) {
            EXPECT_STREQ("Process Timeout: sleep 30", e.getMessage());
            EXPECT_EQ(-1, e.getId());
        }
        // The timeout only reports; the child stays alive until the destructor runs at the end of
        // this block.
        EXPECT_TRUE(process.isRunning());
    }
    EXPECT_FALSE(processExists(pid));
}

TEST(ProcessTest, StartingAgainKillsTheEarlierChild)
{
    Process process;
    process.start("sleep 30", nullptr);
    pid_t first = process.getProcessHandle();
    process.start("true", nullptr);
    EXPECT_FALSE(processExists(first));
    EXPECT_EQ(0, process.waitFor(5000));
}

TEST(ProcessTest, TerminateEndsTheChildsWholeProcessGroup)
{
    Process process;
    process.start("sh -c \"sleep 30 & echo $!; wait\"", nullptr);
    char buffer[32] = {};
    // One read rather than readAll, because the background sleep holds the same pipe open for 30
    // seconds. The last byte stays zero to terminate the text for atoi.
    ASSERT_GT(read(process.getStdOutRead(), buffer, sizeof buffer - 1), 0);
    pid_t grandchild = atoi(buffer);
    // atoi gives 0 for text that is no number, and /proc has no entry 0, so the final check would
    // then pass without testing anything.
    ASSERT_GT(grandchild, 0);
    process.terminate();
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(-1, process.getStdOutRead());
    // The grandchild is reparented and reaped by init; give it a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (processExists(grandchild) && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_FALSE(processExists(grandchild));
}

TEST(ProcessTest, StartFailuresNameTheCommandLine)
{
    // The five characters of "true " come on top of the limit, so this line is 5 units too long.
    std::string tooLong = "true " + std::string(Process::MAX_COMMAND_LINE_UNITS, 'x');
    // Counted in UTF-16 units: 2100 four-byte characters take two units each and do not fit.
    std::string wide = "true ";
    // This makes 5 + 2100 * 2 = 4205 units but only 2105 characters. The line of three-byte
    // characters that starts successfully in a later test also has 2105, so counting characters
    // could not tell the two apart.
    for (int i = 0; i < 2100; ++i)
        wide += "\xf0\x9f\x98\x80";
    const std::string cases[] = {
        "no-such-program-anywhere --flag",
        "/nonexistent/dir/program",
        tooLong,
        wide,
    };
    for (const std::string& line : cases) {
        Process process;
        try {
            process.start(line.c_str(), nullptr);
            FAIL() << "started: " << line;
        } catch (const YException& e) {
            // The prefix is 23 characters long, and 23 + 1000 = 1023, so both sides are cut at the
            // same place. Short command lines are compared whole.
            EXPECT_EQ("Cannot create process: " + line.substr(0, 1000), std::string(e.getMessage()).substr(0, 1023));
            EXPECT_EQ(-1, e.getId());
        }
    }
}

TEST(ProcessTest, BytesThatAreNotUtf8ReachTheChildUnchanged)
{
    Process process;
    std::string narrow = "true ";
    for (int i = 0; i < 2100; ++i)
        narrow += "\xe6\x97\xa5";
    process.start(narrow.c_str(), nullptr);  // 6305 bytes but 2106 units: fits
    Process latin1;
    latin1.start("printf %s caf\xe9", nullptr);
    EXPECT_EQ("caf\xe9", readAll(latin1.getStdOutRead()));
}

TEST(ProcessTest, WindowsNamesOfThePhpProgramsAreFound)
{
    // An empty result is how findProgram reports that nothing was found.
    if (Process::findProgram("php-cgi").length() == 0)
        GTEST_SKIP() << "php-cgi is not installed";
    EXPECT_STREQ(Process::findProgram("php-cgi"), Process::findProgram(".\\php-cgi.exe"));
    EXPECT_STREQ(Process::findProgram("php-cgi"), Process::findProgram("php-cgi.exe"));
    EXPECT_STREQ("", Process::findProgram("surely-not-a-program-here"));
}
