#pragma once

#include <cstdint>
#include <functional>

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"

// Certificate work that must not run on a listener's event loop (making a
// key and a certificate, renewing one), done one job at a time on a thread
// of its own. A handshake that needs the result asks for its state and is
// continued when a job ends: every listener registers a wake-up that is
// called after each job.
//
// Jobs are keyed by the pair they make: a key already queued or running is
// not queued again, and a key whose job failed is refused for a while, so
// that clients cannot make the server retry a failing creation on every
// handshake.
class SSLCertificateJobs : private YRunable {
public:
    enum class State { NONE, PENDING, FAILED };
    // A failed job's key is refused for this long.
    static constexpr uint64_t FAILURE_HOLD_MS = 60000;
    // At most this many jobs wait; more are refused (State FAILED).
    static constexpr unsigned long MAX_QUEUED = 64;

    // Queues work for key (true when queued or already pending). The work
    // returns whether it succeeded.
    static bool submit(const char* key, std::function<bool()> work);
    static State getState(const char* key);

    // Called on the jobs' thread after every job: must only wake a loop.
    using WakeUp = std::function<void()>;
    static void addWakeUp(const void* owner, WakeUp wakeUp);
    static void removeWakeUp(const void* owner);

    // Runs sweep on the jobs' thread every intervalMs (the first time after
    // one interval), between jobs: the renewal of pairs in use. One sweep per
    // owner; removeSweep waits for a sweep under way.
    static void setSweep(const void* owner, std::function<void()> sweep, uint64_t intervalMs);
    static void removeSweep(const void* owner);

    // Ends the thread after its current job; queued jobs are dropped.
    static void shutdown();

private:
    // For tests: while the file that the environment variable
    // CORVANE_TEST_CERTIFICATE_HOLD names exists, jobs wait before they
    // start, as if making a certificate were slow.
    SSLCertificateJobs();
    ~SSLCertificateJobs() override;
    static SSLCertificateJobs& instance();
    void run() override;
    bool takeNext(YString& key, std::function<bool()>& work);
    void finish(const YString& key, bool succeeded);
    void holdWhileFileExists();

    struct Job {
        YString key;
        std::function<bool()> work;
    };
    YCriticalSection m_lock;
    std::vector<Job> m_queue;
    YHashtable<YString, int, const char*, int> m_pending;        // queued or running
    YHashtable<YString, uint64_t, const char*, uint64_t> m_failed;  // key -> refused until (monotonic ms)
    std::vector<std::pair<const void*, WakeUp>> m_wakeUps;
    struct Sweep {
        const void* owner;
        std::function<void()> work;
        uint64_t intervalMs;
        uint64_t nextMs;
    };
    std::vector<Sweep> m_sweeps;
    YCriticalSection m_sweepLock;  // held while a sweep runs
    void runDueSweeps();
    unsigned long msUntilNextSweep();
    bool m_stopping = false;
    YString m_holdFile;
};
