#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "server/scripts/Process.h"
#include "ybase/net/YSocket.h"
#include "ybase/text/YString.h"

// A pool of FastCGI processes that the server starts itself: php-cgi for
// PHPFCGI (getInstance) and the embedded engine's processes for PHPBuildIn
// (getEngineInstance).
//
// Each command line (one per php.ini) gets one master process: it listens on
// one socket, initialises PHP and its opcode cache once and forks the slot
// count of workers, which accept on that socket. So every worker of a master
// shares one opcode cache and what the master set up before forking, and a
// worker that ends is replaced by a fork, not a cold start. The master learns
// the number of workers from PHP_FCGI_CHILDREN (php-cgi's own children mode;
// the engine process honours it likewise).
//
// The pool hands out one worker per request: while every worker of a master
// is busy, a request waits for the next free one, first come first served,
// for at most the time it is given; a waiting client that goes away leaves
// the queue. A request whose worker did not end it cleanly (a timeout, a
// broken answer, a client gone) has that worker ended, found through its end
// of the connection; the master forks a new one. A master that has ended is
// started anew (its leftover workers are ended with it).
//
// On a restart (retireAll) the masters stop getting new requests: the next
// request starts a new master on a new socket, while the old ones finish the
// requests they serve and are ended when the last is done, or after the
// drain time. killAll ends everything at once.
//
// Connections may be kept open from one request to the next (keep): a
// worker of php-cgi then stays on its connection instead of accepting a new
// one, which spares both sides a connect, an accept and a close per request.
// A kept connection belongs to the master whose worker holds it and goes to
// the next lease of that master; there are never more of them than workers,
// so a new connection always finds a worker that accepts. Only masters whose
// workers never end by themselves keep connections (no PHP_FCGI_MAX_REQUESTS
// limit): a worker that ends after its last request would leave a connection
// that looks alive until the next request is written to it.
//
// Sockets live in a directory private to this server process (mode 0700),
// named CorvanePipe_<pid>_<n> with a number new for every master, so two
// servers on one machine never share PHP processes. The directory and the
// sockets are removed when the pool is destroyed.
//
// Thread-safe: every operation takes the pool's lock.
class ProcessPool {
public:
    struct Master;

    // One worker of a master, taken for one request.
    struct Lease {
        std::shared_ptr<Master> master;
        YString pipeName;  // the master's socket
        // An open connection to an idle worker of the master, kept from an
        // earlier request (closed with its last holder); null when none.
        std::shared_ptr<YSocket> keptConnection;
        // Whether the master's workers could stay on a kept connection (keep);
        // the caller knows whether its program honours the keep flag.
        bool mayKeepConnection = false;
        explicit operator bool() const { return master != nullptr; }
    };

    // How acquire ended when it gave no worker.
    enum class Refusal { NONE, QUEUE_FULL, CLIENT_GONE };

    // The pool's counters, for the status snapshot and status pages.
    struct Status {
        unsigned long masters = 0;          // running masters (retiring ones included)
        unsigned long workers = 0;          // worker processes of those masters
        unsigned long busy = 0;             // workers serving a request
        unsigned long idle = 0;             // workers free for one
        unsigned long waiting = 0;          // requests waiting for a worker now
        unsigned long served = 0;           // requests ended cleanly, since the start
        unsigned long replaced = 0;         // workers ended after a broken request
        unsigned long queueFull = 0;        // requests refused after waiting the whole bound
        unsigned long mastersRestarted = 0; // masters found ended and started anew
    };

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
    // as they are started, so there is nothing to create.
    void createJob();

    // A worker of the master of the command line (the format with a number
    // in place of "%i"; its socket is the pipe-name format likewise), the
    // master started when there is none. Waits while every worker is busy,
    // for at most waitLimitMs; clientGone, asked about every 100 ms while
    // waiting, ends the wait when it says true. Without a worker the lease is
    // empty and refusal tells why. Throws YException when the master cannot
    // be started.
    Lease acquire(const char* commandLineFormat, const char* pipeNameFormat, unsigned long waitLimitMs,
                  const std::function<bool()>& clientGone, Refusal& refusal);
    // The request ended cleanly: its worker is free again.
    void release(Lease& lease);
    // As release, keeping the request's connection open for the master's
    // next lease when it may (the lease's mayKeepConnection, a master still
    // taking requests). True when kept: the pool now shares the descriptor,
    // and the caller lets go of it without closing it (detachHandle).
    bool keep(Lease& lease, const YSocket& connection);
    // The request did not end cleanly: the worker that holds the other end of
    // connectionHandle (still open) may still run the script, so it is ended
    // (its master forks a new one); then as release.
    void discard(Lease& lease, int connectionHandle);
    // Ends every master and worker at once.
    void killAll();
    // Restart: new requests go to new masters; the current ones end once the
    // requests they serve are done, or after drainMs.
    void retireAll(unsigned long drainMs);
    // Ends retired masters whose drain time is over; called about once a second.
    void maintain();
    // Number of worker processes ("fcgi_processes" of the status snapshot).
    unsigned long count();
    Status getStatus();
    // Workers per master (for masters started from now on).
    void setSlotCount(unsigned long slots);
    unsigned long getSlotCount();
    // Names (separated by blanks or commas) of further variables of the
    // server's environment that processes started from now on keep, besides
    // PATH, TMPDIR, the locale and PHP_FCGI_*.
    void setPassedVariables(const char* names);
    // Processes started from now on get the server's own environment as it
    // is, instead of the cleaned one of PHP FastCGI processes.
    void setKeepServerEnvironment(bool keep);

    // The private directory of the pipes, created on first use; throws
    // YException when it cannot be created.
    const YString& getPipeDirectory();
    // The pipe-name format of this server's pooled processes: the pipe
    // directory, "/CorvanePipe_<pid>_%i". Made once, with the directory.
    const YString& getPipeNameFormat();

    // The workers that may serve at once: the slot count for every master
    // that takes requests (one master's worth before any started).
    unsigned long capacity();

    // format with every "%i" replaced by the number.
    static YString fillSlot(const char* format, unsigned long slot);

    // Longest wait for a new master's socket to appear (php-cgi opens it only
    // after starting PHP, which takes long on a busy machine).
    static constexpr unsigned long START_PAUSE_MS = 5000;
    // How often a waiting request looks whether its client is still there.
    static constexpr unsigned long CLIENT_CHECK_MS = 100;

private:
    // A request waiting in line for a worker of the program format names;
    // woken through its own turn, so a freed worker wakes one waiter, not
    // all of them.
    struct Waiter {
        unsigned long ticket;
        YString format;
        std::condition_variable* turn;
    };

    std::shared_ptr<Master> activeMaster(const YString& format, const char* pipeNameFormat);
    std::shared_ptr<Master> startMaster(const YString& format, const char* pipeNameFormat);
    void endMaster(Master& master);
    bool isNextInLine(unsigned long ticket, const YString& format) const;
    void leaveQueue(unsigned long ticket);
    // Wakes the first waiter of each program (of format only, when given):
    // the only ones that may take a worker now.
    void wakeFirstWaiters(const YString* format = nullptr);
    void giveBack(Lease& lease);
    void removePipeDirectory();

    std::mutex mutex;
    std::vector<std::shared_ptr<Master>> masters;   // the ones new requests go to
    std::vector<std::shared_ptr<Master>> retiring;  // draining after a restart
    std::list<Waiter> waiters;
    unsigned long nextTicket = 0;
    unsigned long nextMasterNumber = 0;
    unsigned long slotCount = 15;
    bool keepServerEnvironment = false;
    std::vector<YString> passedVariables;  // "NAME=" of each
    std::vector<YString> createdPipes;
    Status counters;
    YString pipeDirectory;
    YString pipeNameFormat;
};

struct ProcessPool::Master {
    YString format;
    YString pipeName;
    std::shared_ptr<Process> process;
    unsigned long workers = 0;
    unsigned long busy = 0;
    bool keepsConnections = false;
    std::vector<std::shared_ptr<YSocket>> keptConnections;  // each held by an idle worker
    bool retired = false;
    bool ended = false;
    std::chrono::steady_clock::time_point drainDeadline;
};
