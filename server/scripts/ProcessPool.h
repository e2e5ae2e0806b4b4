#pragma once

#include <memory>
#include <vector>

#include "server/scripts/Process.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

// A pool of FastCGI processes that the server starts itself: php-cgi for
// PHPFCGI (getInstance) and the embedded engine's processes for PHPBuildIn
// (getEngineInstance), each pool with its own slots and pipes. A slot is
// a number from 0 to the slot count - 1; its process runs the command-line
// format with the slot number in place of "%i" and listens on the pipe name
// format with the same number. Processes start on demand, one slot at a
// time, are reused across requests (one request at a time each, through the
// busy flag) and are replaced when they have ended.
//
// Pipes are local sockets in a directory private to this server process
// (mode 0700), named CorvanePipe_<pid>_<slot>, so two servers on one machine
// never share PHP processes. The directory and the sockets in it are
// removed when the pool is destroyed.
//
// Children end with the server: they are killed when the thread that
// started them ends, and killAll ends them all at once.
//
// Thread-safe: every operation takes the pool's lock. A process handed out by
// acquire stays valid for its holder even when killAll runs meanwhile.
class ProcessPool {
public:
    using ProcessRef = std::shared_ptr<Process>;

    ProcessPool();
    ~ProcessPool();
    ProcessPool(const ProcessPool&) = delete;
    ProcessPool& operator=(const ProcessPool&) = delete;

    // The pool of PHP FastCGI processes (PHPFCGI) of the server process.
    static ProcessPool& getInstance();
    // The pool of embedded-engine processes (PHPBuildIn) of the server
    // process; its processes keep the server's whole environment, as scripts
    // of the embedded engine have always seen it.
    static ProcessPool& getEngineInstance();

    // Kept for the start-up order: children are tied to the server's lifetime
    // as they are started (see the class comment), so there is nothing to create.
    void createJob();

    // Finds a free running process or starts one in the first slot that has
    // none, marks it busy and returns it; pipeName receives that slot's pipe
    // name. When every slot is busy: returns none and pipeName is empty.
    ProcessRef acquire(const char* commandLineFormat, const char* pipeNameFormat, YString& pipeName);
    // Clears the busy flag.
    void release(const ProcessRef& process);
    // For a process whose request timed out or broke off: it may still be
    // running the script, so it is ended; the next acquire of its slot
    // starts a new one.
    void discard(const ProcessRef& process);
    // Terminates every pooled process and empties the tables.
    void killAll();
    // Number of pooled processes ("fcgi_processes" of the status snapshot).
    unsigned long count();
    void setSlotCount(unsigned long slots);
    // Names (separated by blanks or commas) of further variables of the
    // server's environment that processes started from now on keep, besides
    // PATH, TMPDIR, the locale and PHP_FCGI_*.
    void setPassedVariables(const char* names);
    unsigned long getSlotCount();
    // Processes started from now on get the server's own environment as it
    // is, instead of the cleaned one of PHP FastCGI processes.
    void setKeepServerEnvironment(bool keep);

    // The private directory of the pipes, created on first use; throws
    // YException when it cannot be created.
    const YString& getPipeDirectory();
    // The pipe-name format of this server's pooled processes: the pipe
    // directory, "/CorvanePipe_<pid>_%i". Made once, with the directory.
    const YString& getPipeNameFormat();

    // format with every "%i" replaced by the slot number.
    static YString fillSlot(const char* format, unsigned long slot);

    // Pause after a start, so the new process can open its pipe.
    static constexpr unsigned long START_PAUSE_MS = 200;

private:
    ProcessRef startProcess(const YString& commandLine, const YString& pipeName);
    void removePipeDirectory();

    YHashtable<YString, ProcessRef, const char*, const ProcessRef&> processes;
    YHashtable<YString, YString, const char*, const char*> startedPipes;
    unsigned long slotCount = 15;
    bool keepServerEnvironment = false;
    std::vector<YString> passedVariables;  // "NAME=" of each
    YCriticalSection lock;
    YString pipeDirectory;
    YString pipeNameFormat;
};
