#include "server/scripts/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ybase/except/YException.h"
#include "ybase/system/YEnvironment.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YSystemInfo.h"
#include "ybase/system/YUserIdentity.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const char* const CREATE_FAILED = "Cannot create process: %s";

[[noreturn]] void throwCreateFailed(const YString& commandLine)
{
    throw YException(YFormattedString(CREATE_FAILED, static_cast<const char*>(commandLine)), -1);
}

// Counts the UTF-16 units that the text would take in the system's wide
// form, the terminator included. A byte that starts no valid UTF-8 sequence
// counts as one unit (it would become one replacement character); the bytes
// themselves are passed on unchanged.
unsigned long countUtf16Units(const unsigned char* text, unsigned long length)
{
    unsigned long units = 1;
    unsigned long i = 0;
    while (i < length) {
        unsigned char lead = text[i];
        unsigned long extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2
                              : lead >= 0xC2 && lead <= 0xDF ? 1 : 0;
        bool valid = i + extra < length;
        for (unsigned long k = 1; valid && k <= extra; ++k)
            valid = (text[i + k] & 0xC0) == 0x80;
        if (!valid)
            extra = 0;
        units += extra == 3 ? 2 : 1;
        i += extra + 1;
    }
    return units;
}

bool isExecutableFile(const YString& path)
{
    return access(path, X_OK) == 0;
}

// The account of the children (see setChildIdentity), read by every start.
YCriticalSection g_identityLock;
YUserIdentity g_childIdentity;
bool g_switchChildren = false;
bool g_refuseChildren = false;

// What a child must do with its rights, copied before fork.
struct ChildRights {
    int deathSignal = SIGKILL;
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Only async-signal-safe calls from here on: the parent has other threads, so
// the child of fork must not allocate or take locks before exec.
[[noreturn]] void runChild(int stdIn, int stdOut, int stdErr, int errorPipe, pid_t parent, int maxFd,
                           const char* program, char* const* argv, char* const* envp, const ChildRights& rights)
{
    // Lift the three ends above 2 first, so that none is overwritten by another dup2.
    int in = fcntl(stdIn, F_DUPFD, 3);
    int out = fcntl(stdOut, F_DUPFD, 3);
    int err = fcntl(stdErr, F_DUPFD, 3);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        int code = errno;
        (void)!write(errorPipe, &code, sizeof code);
        _exit(127);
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
        int code = errno;
        (void)!write(errorPipe, &code, sizeof code);
        _exit(127);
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
    // No descriptor of the server (listening sockets, connections, files)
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
    int code = errno;
    (void)!write(errorPipe, &code, sizeof code);
    _exit(127);
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

Process::Process() = default;

Process::Process(const char* commandLine)
{
    start(commandLine, nullptr);
}

Process::~Process()
{
    terminate();
    closeHandles();
}

bool Process::start(const char* line, const char* environment)
{
    return start(splitCommandLine(line), line, environment);
}

bool Process::start(const std::vector<YString>& words, const char* line, const char* environment)
{
    terminate();
    closeHandles();
    commandLine = line;
    if (countUtf16Units(commandLine.getBuf(), commandLine.length()) > MAX_COMMAND_LINE_UNITS || words.empty())
        throwCreateFailed(commandLine);
    createPipes();
    spawn(words, environment);
    return true;
}

void Process::createPipes()
{
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw YException("Cannot create StdOutRd pipe.", -1);
    stdOutRead = out[0];
    stdOutWrite = out[1];
    if (pipe2(err, O_CLOEXEC) != 0)
        throw YException("Cannot create StdErrRd pipe.", -1);
    stdErrRead = err[0];
    stdErrWrite = err[1];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw YException("Cannot create StdIn pipe.", -1);
    stdInRead = in[0];
    stdInWrite = in[1];
}

void Process::spawn(const std::vector<YString>& words, const char* environment)
{
    YString program = findProgram(words[0]);
    if (program.length() == 0)
        throwCreateFailed(commandLine);

    std::vector<char*> argv;
    for (const YString& word : words)
        argv.push_back(const_cast<char*>(static_cast<const char*>(word)));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (environment) {
        for (const char* entry = environment; *entry; entry += strlen(entry) + 1)
            envp.push_back(const_cast<char*>(entry));
    } else {
        for (char* const* entry = YEnvironment::entries(); *entry; ++entry)
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        throwCreateFailed(commandLine);
    // The child's report end must stay clear of 0, 1 and 2, which the child replaces.
    int reportEnd = fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 3);
    close(errorPipe[1]);
    if (reportEnd < 0) {
        close(errorPipe[0]);
        throwCreateFailed(commandLine);
    }
    errorPipe[1] = reportEnd;
    ChildRights rights;
    rights.deathSignal = parentDeathSignal;
    if (!keepServerRights && YUserIdentity::isPrivilegedProcess()) {
        YMutexLocker locker(g_identityLock);
        if (g_refuseChildren) {
            close(errorPipe[0]);
            close(errorPipe[1]);
            throwCreateFailed(commandLine);
        }
        if (g_switchChildren) {
            rights.change = true;
            rights.uid = g_childIdentity.getUserId();
            rights.gid = g_childIdentity.getGroupId();
            for (unsigned group : g_childIdentity.getGroups())
                rights.groups.push_back(group);
        }
    }
    long openMax = sysconf(_SC_OPEN_MAX);
    int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0)
        runChild(stdInRead, stdOutWrite, stdErrWrite, errorPipe[1], parent, maxFd, program, argv.data(),
                 envp.data(), rights);
    close(errorPipe[1]);
    if (child < 0) {
        close(errorPipe[0]);
        throwCreateFailed(commandLine);
    }
    pid = child;
    ended = false;
    exitStatus = -1;
    setpgid(child, child);

    // The error pipe closes on a successful exec and carries errno otherwise.
    int childErrno = 0;
    ssize_t got;
    do {
        got = read(errorPipe[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    close(errorPipe[0]);

    closeFd(stdInRead);
    closeFd(stdOutWrite);
    closeFd(stdErrWrite);
    if (got > 0) {
        reap(true);
        errno = childErrno;
        throwCreateFailed(commandLine);
    }
}

void Process::setChildIdentity(const YUserIdentity* identity, bool refuseAll)
{
    YMutexLocker locker(g_identityLock);
    g_switchChildren = identity != nullptr && identity->isValid();
    g_childIdentity = g_switchChildren ? *identity : YUserIdentity();
    g_refuseChildren = refuseAll;
}

bool Process::getChildIdentity(YUserIdentity& identity)
{
    YMutexLocker locker(g_identityLock);
    if (!g_switchChildren)
        return false;
    identity = g_childIdentity;
    return true;
}

void Process::reap(bool block)
{
    if (pid < 0 || ended)
        return;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid) {
        ended = true;
        exitStatus = status;
    } else if (result < 0) {
        // Reaped elsewhere (or never ours): the child is gone either way.
        ended = true;
    }
}

bool Process::isRunning()
{
    if (pid < 0)
        return false;
    reap(false);
    return !ended;
}

int Process::waitFor(unsigned long ms)
{
    if (!isRunning())
        return 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long step = 1;
    for (;;) {
        if (!isRunning())
            return 0;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= static_cast<long>(ms))
            break;
        long pause = step < static_cast<long>(ms) - elapsed ? step : static_cast<long>(ms) - elapsed;
        timespec sleep = {pause / 1000, (pause % 1000) * 1000000};
        nanosleep(&sleep, nullptr);
        if (step < 20)
            step *= 2;
    }
    throw YException(YFormattedString("Process Timeout: %s", static_cast<const char*>(commandLine)), -1);
}

void Process::terminate()
{
    if (!isRunning())
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    reap(true);
    closeHandles();
}

void Process::terminateGroup()
{
    if (pid >= 0)
        kill(-pid, SIGKILL);
    terminate();
    closeHandles();
}

void Process::killProcess(long target)
{
    if (target > 0)
        kill(static_cast<pid_t>(target), SIGKILL);
}

void Process::closeHandles()
{
    closeFd(stdInRead);
    closeFd(stdInWrite);
    closeFd(stdOutRead);
    closeFd(stdOutWrite);
    closeFd(stdErrWrite);
    closeFd(stdErrRead);
    if (pid >= 0) {
        // A child still running keeps its entry until it is reaped: kill it
        // rather than leave a zombie behind an object that forgets it.
        if (!ended) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            reap(true);
        }
        pid = -1;
    }
}

void Process::closeStdInWrite()
{
    closeFd(stdInWrite);
}

void Process::closeStdOutRead()
{
    closeFd(stdOutRead);
}

void Process::closeStdErrRead()
{
    closeFd(stdErrRead);
}

std::vector<YString> Process::splitCommandLine(const char* line)
{
    std::vector<YString> words;
    if (!line)
        return words;
    const char* p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        YString word;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            if (p[0] == '\\' && p[1] == '"') {
                word.append('"');
                p += 2;
            } else if (*p == '"') {
                quoted = !quoted;
                ++p;
            } else {
                word.append(static_cast<int>(static_cast<unsigned char>(*p)));
                ++p;
            }
        }
        words.push_back(word);
    }
    return words;
}

YString Process::findProgram(const char* word)
{
    YString name(word);
    if (name.equals("php-cgi.exe") || name.equals(".\\php-cgi.exe"))
        name = "php-cgi";
    else if (name.equals("php.exe"))
        name = "php";
    if (name.length() == 0)
        return YString();
    if (name.indexOf("/") >= 0)
        return isExecutableFile(name) ? name : YString();

    const YString& programDirectory = YSystem::getSystemInfo().getProgramDirectory();
    if (programDirectory.length() > 0) {
        YString candidate = programDirectory + "/" + name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    const char* path = getenv("PATH");
    if (!path)
        path = "/usr/local/bin:/usr/bin:/bin";
    for (const char* begin = path;;) {
        const char* end = strchr(begin, ':');
        unsigned long length = end ? static_cast<unsigned long>(end - begin) : strlen(begin);
        YString directory(begin, length);
        if (directory.length() == 0)
            directory = ".";
        YString candidate = directory + "/" + name;
        if (isExecutableFile(candidate))
            return candidate;
        if (!end)
            break;
        begin = end + 1;
    }
    return YString();
}
