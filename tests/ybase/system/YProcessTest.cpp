/*
 * Runs real child programs to check how they are started, given an environment or another account,
 * waited for and ended. Where output matters, runShell ties a shell script's standard output to a
 * pipe and reads it to the end. start answers with 0 or an errno value, and after a failure the
 * process id is -1. What the account tests do depends on whether they run as root.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ybase/io/YPipe.h"
#include "ybase/system/YProcess.h"
#include "ybase/system/YUserIdentity.h"

namespace {

// Starts "sh -c script" with its output on a pipe; the output until the end.
std::string runShell(YProcess& process, const char* script, YSpawnOptions options, int& error)
{
    YPipe out;
    EXPECT_TRUE(out.open());
    options.stdOut = out.getWriteHandle();
    error = process.start("/bin/sh", {YString("sh"), YString("-c"), YString(script)}, options);
    // The parent must drop its own write end after the start. While it stays open the pipe has no
    // end, and the loop below would wait forever.
    out.closeWrite();
    std::string text;
    char buffer[256];
    // Zero at the end of the output and a negative result on failure both stop the loop.
    for (long got; (got = YPipe::readSome(out.getReadHandle(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

}  // namespace

TEST(YProcess, TheChildSeesExactlyTheEnvironmentGiven)
{
    YProcess process;
    YSpawnOptions options;
    // Entries end with a zero byte and the block with an empty entry: the last \0 written here
    // plus the literal's own terminator make up that pair.
    static const char block[] = "ONE=1\0TWO=two words\0";
    options.environment = block;
    int error = -1;
    // The shell prints "unset" for HOME only if the variable does not exist, which shows that
    // nothing was inherited from the test.
    EXPECT_EQ(runShell(process, "printf '%s|%s|%s' \"$ONE\" \"$TWO\" \"${HOME-unset}\"", options, error),
              "1|two words|unset");
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(process.waitFor(5000));
    EXPECT_FALSE(process.endedBySignal());
}

TEST(YProcess, AProgramThatCannotRunLeavesNoChild)
{
    YProcess process;
    EXPECT_EQ(process.start("/nonexistent/program", {YString("program")}, YSpawnOptions()), ENOENT);
    EXPECT_EQ(process.getId(), -1);
    EXPECT_FALSE(process.isRunning());
}

TEST(YProcess, KillEndsTheChildBySignal)
{
    YProcess process;
    ASSERT_EQ(process.start("/bin/sleep", {YString("sleep"), YString("30")}, YSpawnOptions()), 0);
    EXPECT_TRUE(process.isRunning());
    EXPECT_FALSE(process.waitFor(20));
    // The state is asked for right after this call with no wait between, so the child must already
    // count as ended.
    process.kill(false);
    EXPECT_FALSE(process.isRunning());
    EXPECT_TRUE(process.endedBySignal());
}

// An account switch the system refuses starts no program: here the switch
// back to root from an unprivileged process (a forked copy of the test that
// gave up its rights first, when the test runs as root).
TEST(YProcess, AFailedSwitchOfTheAccountStartsNothing)
{
    YUserIdentity root;
    ASSERT_TRUE(root.lookup("root"));
    YUserIdentity nobody;
    if (YUserIdentity::isPrivilegedProcess() && !nobody.lookup("nobody"))
        GTEST_SKIP() << "no account to give up the rights to";
    // The block runs in a forked process, so giving up root there does not affect the tests that
    // follow.
    EXPECT_EXIT(
        {
            if (YUserIdentity::isPrivilegedProcess()) {
                gid_t gid = nobody.getGroupId();
                // The order matters: once the user id is given up, the process may no longer
                // change its groups. Setting the real, effective and saved ids together leaves no
                // way back to root.
                if (syscall(SYS_setgroups, 0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                    setresuid(nobody.getUserId(), nobody.getUserId(), nobody.getUserId()) != 0)
                    _exit(2);
            }
            YProcess process;
            YSpawnOptions options;
            options.identity = &root;
            int error = -1;
            std::string output = runShell(process, "echo started", options, error);
            _exit(error == EPERM && output.empty() && process.getId() == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(YProcess, TheChildTakesOnTheAccountGiven)
{
    YUserIdentity nobody;
    if (!YUserIdentity::isPrivilegedProcess() || !nobody.lookup("nobody"))
        GTEST_SKIP() << "needs the rights of the super-user";
    YProcess process;
    YSpawnOptions options;
    options.identity = &nobody;
    int error = -1;
    std::string ids = runShell(process, "printf '%s %s' \"$(id -u)\" \"$(id -g)\"", options, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ids, std::to_string(nobody.getUserId()) + " " + std::to_string(nobody.getGroupId()));
}
