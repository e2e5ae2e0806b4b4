#pragma once

#include <sys/types.h>

#include <csignal>

#include <vector>

#include "ybase/io/YPipe.h"
#include "ybase/system/YProcess.h"
#include "ybase/text/YString.h"

class YUserIdentity;

// One child program (a YProcess) whose standard input, output and error are
// connected to pipes (YPipe) that this object owns. The child runs in a process group of its own
// and is killed when the thread that started it ends (so children never
// outlive the server); destroying a Process kills a child that still runs.
//
// Handles are file descriptors, -1 meaning "not open". The server keeps the
// stdin write end and the stdout/stderr read ends; the child's ends are
// closed in the server right after the start (the child holds its own copies),
// so reading stdout reports the end of data as soon as the child has finished.
// A caller may close an end itself through closeStdInWrite & co.
//
// Used by one thread at a time; the busy flag belongs to the FastCGI pool,
// which reads and writes it under its own lock.
class Process {
public:
    Process();
    // Starts the command line at once (no environment block); throws as start.
    explicit Process(const char* commandLine);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Kills and cleans up a child of an earlier start, then starts the command
    // line, split into words (see splitCommandLine). environment is a block of
    // NAME=value strings, each ending in NUL, the whole ending in one more NUL,
    // or nullptr to pass on the server's own environment. The child starts in
    // the server's current directory. Returns true; throws YException (id -1)
    // "Cannot create process: %s" when the command line is too long, names no
    // program that can be found, or exec fails, and
    // "Cannot create StdOutRd pipe." etc. when a pipe cannot be created.
    bool start(const char* commandLine, const char* environment);
    // As above with the words given (the program first), so that blanks or
    // quotes inside a word stay in it. commandLine is the text kept for
    // messages.
    bool start(const std::vector<YString>& words, const char* commandLine, const char* environment);

    // False when no child was started or the child has ended.
    bool isRunning();
    // 0 at once when the child is not running; otherwise waits for it to end
    // for at most ms milliseconds and returns 0. Throws YException
    // "Process Timeout: %s" (the command line) when it is still running; the
    // child then keeps running.
    int waitFor(unsigned long ms);
    // Kills a running child (and its process group) with SIGKILL, waits until
    // it has ended, then closes all handles. Does nothing when it is not running.
    void terminate();
    // Closes every open handle and forgets the child. A child still running
    // is killed first: once forgotten it could never be waited for.
    void closeHandles();
    // As terminate, but also ends whatever else runs in the child's process
    // group (the processes it forked), also when the child itself has ended.
    void terminateGroup();
    // Ends the process pid (a child of one of this server's children) with SIGKILL.
    static void killProcess(long pid);

    bool isBusy() const { return busy; }
    void setBusy(bool value) { busy = value; }

    int getStdInRead() const { return stdIn.getReadHandle(); }
    int getStdInWrite() const { return stdIn.getWriteHandle(); }
    int getStdOutRead() const { return stdOut.getReadHandle(); }
    int getStdOutWrite() const { return stdOut.getWriteHandle(); }
    int getStdErrRead() const { return stdErr.getReadHandle(); }
    int getStdErrWrite() const { return stdErr.getWriteHandle(); }
    // The child's process id, -1 when none.
    pid_t getProcessHandle() const { return static_cast<pid_t>(child.getId()); }
    // Exit status as the system reports it, once the child has ended; -1 before.
    int getExitStatus() const { return child.getExitStatus(); }
    // The child ended by a signal (it was killed).
    bool endedBySignal() const { return child.endedBySignal(); }
    const YString& getCommandLine() const { return commandLine; }

    // Closes the server's end of the child's input, so the child sees the end of it.
    void closeStdInWrite();
    void closeStdOutRead();
    void closeStdErrRead();

    // Splits a command line into words without a shell: blanks and tabs
    // separate words, a double-quoted part groups (the quotes are removed) and
    // \" inside it is a literal quote.
    static std::vector<YString> splitCommandLine(const char* commandLine);

    // The file a program word names: a word with a '/' as it stands; otherwise
    // the program directory is searched first, then PATH. The Windows names of
    // the PHP programs are taken as their Linux names ("php-cgi.exe" and
    // ".\php-cgi.exe" are php-cgi, "php.exe" is php). Empty when nothing
    // executable is found.
    static YString findProgram(const char* word);

    // The rights of the children while the server itself runs as the
    // super-user, set at every start from the settings: with an identity,
    // every child switches to that account (its groups, its group, its user)
    // before exec, so no script runs as root; refuseAll starts no child at
    // all (no usable account); with neither, children keep the server's
    // rights. A child whose switch fails is not started ("Cannot create
    // process"). Without super-user rights nothing changes.
    static void setChildIdentity(const YUserIdentity* identity, bool refuseAll);
    // The account children switch to; false when they keep the server's rights.
    static bool getChildIdentity(YUserIdentity& identity);
    // This object's children keep the server's own rights whatever the above
    // (the job runner's commands, written by the operator).
    void setKeepServerRights(bool keep) { keepServerRights = keep; }
    // The signal the child gets when the thread that started it ends (the
    // server stopped or crashed); SIGKILL unless set before the start. A
    // child that forks workers of its own takes SIGTERM, on which it ends
    // them too.
    void setParentDeathSignal(int signal) { parentDeathSignal = signal; }

    // Longest command line accepted, in UTF-16 units with its terminator (the
    // text is counted as the system's native wide form would hold it).
    static constexpr unsigned long MAX_COMMAND_LINE_UNITS = 4096;

private:
    void createPipes();
    void spawn(const std::vector<YString>& words, const char* environment);

    // The child's standard input (the server writes), output and error (the
    // server reads).
    YPipe stdIn;
    YPipe stdOut;
    YPipe stdErr;
    YProcess child;
    bool busy = false;
    int parentDeathSignal = SIGKILL;
    YString commandLine;
    bool keepServerRights = false;
};
