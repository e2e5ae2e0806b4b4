#include "ybase/system/YProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ybase/system/YEnvironment.h"
#include "ybase/system/YUserIdentity.h"

namespace {

// What the child must do with its rights, prepared before fork.
struct ChildRights {
    int deathSignal = SIGKILL;
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

[[noreturn]] void reportAndExit(int errorPipe)
{
    int code = errno;
    (void)!write(errorPipe, &code, sizeof code);
    _exit(127);
}

// Only async-signal-safe calls from here on: the parent has other threads, so
// the child of fork must not allocate or take locks before exec.
[[noreturn]] void runChild(const YSpawnOptions& options, int errorPipe, pid_t parent, int maxFd,
                           const char* program, char* const* argv, char* const* envp, const ChildRights& rights)
{
    // Lift the given ends above 2 first, so that none is overwritten by another dup2.
    const int given[3] = {options.stdIn, options.stdOut, options.stdErr};
    int lifted[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (given[i] >= 0 && (lifted[i] = fcntl(given[i], F_DUPFD, 3)) < 0)
            reportAndExit(errorPipe);
    }
    for (int i = 0; i < 3; ++i) {
        if (lifted[i] >= 0 && dup2(lifted[i], i) < 0)
            reportAndExit(errorPipe);
    }
    setpgid(0, 0);
    // The groups first, then the user: once the user is changed, the groups
    // could no longer be. Raw system calls, for this thread alone (the only
    // one of the child). Done before the parent-death signal is set, which a
    // change of the user clears.
    if (rights.change &&
        (syscall(SYS_setgroups, rights.groups.size(), rights.groups.data()) != 0 ||
         syscall(SYS_setresgid, rights.gid, rights.gid, rights.gid) != 0 ||
         syscall(SYS_setresuid, rights.uid, rights.uid, rights.uid) != 0)) {
        reportAndExit(errorPipe);
    }
    // The child dies with the thread that started it; if the parent has
    // already gone between fork and here, the signal would never come.
    prctl(PR_SET_PDEATHSIG, rights.deathSignal);
    if (getppid() != parent)
        _exit(127);
    // Ignored signals and the signal mask survive exec; the server blocks and
    // ignores signals for its own reasons, which the child must not inherit.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No descriptor of the parent (listening sockets, connections, files)
    // reaches the child, whatever flags it was opened with.
    bool closed = (errorPipe <= 3 || syscall(SYS_close_range, 3u, static_cast<unsigned>(errorPipe - 1), 0u) == 0) &&
                  syscall(SYS_close_range, static_cast<unsigned>(errorPipe + 1), ~0u, 0u) == 0;
    if (!closed) {
        // Kernels before 5.9 have no close_range.
        for (int fd = 3; fd < maxFd; ++fd) {
            if (fd != errorPipe)
                close(fd);
        }
    }
    execve(program, argv, envp);
    reportAndExit(errorPipe);
}

}  // namespace

YProcess::~YProcess() { release(); }

int YProcess::start(const char* program, const std::vector<YString>& words, const YSpawnOptions& options)
{
    release();
    std::vector<char*> argv;
    for (const YString& word : words)
        argv.push_back(const_cast<char*>(static_cast<const char*>(word)));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (options.environment) {
        for (const char* entry = options.environment; *entry; entry += strlen(entry) + 1)
            envp.push_back(const_cast<char*>(entry));
    } else {
        for (char* const* entry = YEnvironment::entries(); *entry; ++entry)
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    ChildRights rights;
    rights.deathSignal = options.parentDeathSignal;
    if (options.identity != nullptr) {
        rights.change = true;
        rights.uid = options.identity->getUserId();
        rights.gid = options.identity->getGroupId();
        for (unsigned group : options.identity->getGroups())
            rights.groups.push_back(group);
    }

    // The child reports a failure before exec through this pipe; a
    // successful exec closes it.
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        return errno;
    // The child's report end must stay clear of 0, 1 and 2, which the child replaces.
    int reportEnd = fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 3);
    int savedErrno = errno;
    close(errorPipe[1]);
    if (reportEnd < 0) {
        close(errorPipe[0]);
        return savedErrno;
    }
    long openMax = sysconf(_SC_OPEN_MAX);
    int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0)
        runChild(options, reportEnd, parent, maxFd, program, argv.data(), envp.data(), rights);
    savedErrno = errno;
    close(reportEnd);
    if (child < 0) {
        close(errorPipe[0]);
        return savedErrno;
    }
    m_pid = child;
    m_ended = false;
    m_exitStatus = -1;
    setpgid(child, child);

    int childErrno = 0;
    ssize_t got;
    do {
        got = read(errorPipe[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    close(errorPipe[0]);
    if (got > 0) {
        reap(true);
        m_pid = -1;
        return childErrno != 0 ? childErrno : ECHILD;
    }
    return 0;
}

void YProcess::reap(bool block)
{
    if (m_pid < 0 || m_ended)
        return;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(static_cast<pid_t>(m_pid), &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == m_pid) {
        m_ended = true;
        m_exitStatus = status;
    } else if (result < 0) {
        // Reaped elsewhere (or never ours): the child is gone either way.
        m_ended = true;
    }
}

bool YProcess::isRunning()
{
    if (m_pid < 0)
        return false;
    reap(false);
    return !m_ended;
}

bool YProcess::waitFor(unsigned long ms)
{
    if (!isRunning())
        return true;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long step = 1;
    for (;;) {
        if (!isRunning())
            return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= static_cast<long>(ms))
            return false;
        long pause = step < static_cast<long>(ms) - elapsed ? step : static_cast<long>(ms) - elapsed;
        timespec sleep = {pause / 1000, (pause % 1000) * 1000000};
        nanosleep(&sleep, nullptr);
        if (step < 20)
            step *= 2;
    }
}

void YProcess::kill(bool wholeGroup)
{
    if (m_pid < 0)
        return;
    if (wholeGroup)
        ::kill(-static_cast<pid_t>(m_pid), SIGKILL);
    if (!isRunning())
        return;
    ::kill(-static_cast<pid_t>(m_pid), SIGKILL);
    ::kill(static_cast<pid_t>(m_pid), SIGKILL);
    reap(true);
}

void YProcess::release()
{
    // A child still running keeps its entry until it is reaped: kill it
    // rather than leave a zombie behind an object that forgets it.
    if (m_pid >= 0 && !m_ended) {
        ::kill(-static_cast<pid_t>(m_pid), SIGKILL);
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        reap(true);
    }
    m_pid = -1;
}

bool YProcess::endedBySignal() const { return m_exitStatus >= 0 && WIFSIGNALED(m_exitStatus); }

void YProcess::killProcess(long pid)
{
    if (pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool YProcess::isExecutable(const char* path) { return access(path, X_OK) == 0; }

long YProcess::forkCopy(int parentDeathSignal)
{
    pid_t parent = getpid();
    pid_t copy = fork();
    if (copy != 0)
        return copy;
    prctl(PR_SET_PDEATHSIG, parentDeathSignal);
    if (getppid() != parent)
        _exit(0);
    return 0;
}

long YProcess::waitForAnyChild(bool& noChildren)
{
    noChildren = false;
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, 0);
        if (ended >= 0)
            return ended;
        if (errno == EINTR)
            continue;
        noChildren = errno == ECHILD;
        return -1;
    }
}

void YProcess::exitNow(int code) { _exit(code); }
