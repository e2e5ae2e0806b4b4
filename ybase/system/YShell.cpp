/*
 * Starts programs in a session of their own and checks on them by polling. startDetached forks,
 * the child prepares itself and calls exec, and a pipe carries a failed exec's errno back to the
 * parent. The process id it returns can then go to endsWithin, which reaps the child if it ends in
 * time.
 */
#include "ybase/system/YShell.h"

#include "ybase/system/YEnvironment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execDetached(const char* program, const char* const argv[], int errorPipe)
{
    setsid();
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask and ignored signals survive exec, so both are reset here for the new
    // program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        // If a standard descriptor was closed, /dev/null may itself have opened as 0 to 2 and must
        // stay open.
        if (devNull > STDERR_FILENO)
            ::close(devNull);
    }
    execve(program, const_cast<char* const*>(argv), YEnvironment::entries());
    const int error = errno;
    ssize_t ignored = ::write(errorPipe, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

} // namespace

long YShell::startDetached(const char* program, const char* const argv[])
{
    // The exec result comes back through a pipe closed on exec: no data
    // means the program is running.
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return -1;
    }
    if (pid == 0)
        execDetached(program, argv, errorPipe[1]);
    ::close(errorPipe[1]);
    int error = 0;
    ssize_t count;
    do {
        count = ::read(errorPipe[0], &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (count > 0) {
        // The child has already failed, so this wait is short and leaves no zombie behind.
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool YShell::endsWithin(long pid, unsigned long ms, int& exitCode)
{
    const unsigned long stepMs = 50;
    for (unsigned long waited = 0;; waited += stepMs) {
        int status = 0;
        const pid_t ended = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (ended == static_cast<pid_t>(pid)) {
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            return true;
        }
        // A process that is not a waitable child also gives false. The time is checked in steps of
        // 50: with ms 120 the last look comes after 150.
        if (ended < 0 || waited >= ms)
            return false;
        usleep(stepMs * 1000);
    }
}

bool YShell::open(const char* url)
{
    static const char* const candidates[] = {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open"};
    for (const char* opener : candidates) {
        if (access(opener, X_OK) == 0) {
            const char* const argv[] = {opener, url, nullptr};
            return startDetached(opener, argv) > 0;
        }
    }
    return false;
}
