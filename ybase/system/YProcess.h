#pragma once

#include <csignal>
#include <vector>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

class YUserIdentity;

// How YProcess::start starts a child.
struct YSpawnOptions {
    // The child's environment: NAME=value entries, each ending in NUL, the
    // whole ending in one more NUL; null for this process's own.
    const char* environment = nullptr;
    // The descriptors that become the child's standard input, output and
    // error (-1: the child gets this process's own).
    int stdIn = -1;
    int stdOut = -1;
    int stdErr = -1;
    // The signal the child gets when the thread that started it ends.
    int parentDeathSignal = SIGKILL;
    // With an account: the child takes on its supplementary groups, its
    // group and its user, in that order, before exec; when a step fails the
    // program is not started. Without one it keeps this process's rights.
    const YUserIdentity* identity = nullptr;
};

// One child program, started by fork and exec. The child runs in a process
// group of its own, with default signal handling and an empty signal mask,
// and holds no descriptor of this process but its three standard ones. It
// gets the parent-death signal when the thread that started it ends, so
// children never outlive their server.
//
// Destroying a YProcess kills a child that still runs (with its process
// group) and reaps it: an object never leaves a zombie behind. Not copyable;
// one thread at a time.
class YBASE_API YProcess
{
public:
    YProcess() = default;
    ~YProcess();
    YProcess(const YProcess&) = delete;
    YProcess& operator=(const YProcess&) = delete;

    // Starts program (the path of an executable file) with words as its
    // arguments (the program's name first). A child of an earlier start is
    // killed and reaped first. Returns 0 when the program runs; otherwise the
    // system error of the step that failed (fork, the switch of the account,
    // exec) and no child is left.
    int start(const char* program, const std::vector<YString>& words, const YSpawnOptions& options);

    // False when no child was started or it has ended (looked at without
    // waiting; an ended child is reaped).
    bool isRunning();
    // Waits at most ms milliseconds for the child to end; true when it has
    // ended (or none runs).
    bool waitFor(unsigned long ms);
    // Ends the child with SIGKILL and waits until it has ended. With
    // wholeGroup, everything else in its process group (what it forked) goes
    // too, also when the child itself has already ended.
    void kill(bool wholeGroup);
    // As kill when the child still runs; then forgets it (getId is -1).
    void release();

    // The child's process id, -1 when none.
    long getId() const { return m_pid; }
    // The status as the system reports it once the child has ended; -1 before.
    int getExitStatus() const { return m_exitStatus; }
    // The child has ended by a signal (killed).
    bool endedBySignal() const;

    // Ends process pid with SIGKILL (nothing for pid <= 0).
    static void killProcess(long pid);
    // The file at path is there and may be executed.
    static bool isExecutable(const char* path);

    // For a process that serves through forked copies of itself: a copy
    // that runs on from here. Returns 0 in the copy (which gets
    // parentDeathSignal when this thread ends, and ends at once when its
    // parent is already gone), the copy's id in the parent, -1 when the
    // system makes none (errno tells why).
    static long forkCopy(int parentDeathSignal);
    // Waits for any child to end and reaps it: its id, or -1 when no child
    // is left (noChildren set) or the wait failed.
    static long waitForAnyChild(bool& noChildren);
    // Ends this process at once, without exit handlers (in a forked copy).
    [[noreturn]] static void exitNow(int code);

private:
    void reap(bool block);

    long m_pid = -1;
    int m_exitStatus = -1;
    bool m_ended = false;
};
