/*
 * Runs queued certificate jobs and periodic sweeps on one background thread, which starts with the
 * first job or sweep. Callers append under m_lock and signal; the thread runs the sweeps that are
 * due, takes one job, runs it without m_lock, records the outcome and then calls the wake-ups. A
 * key stays in m_pending from submit until its job has finished, which is what suppresses
 * duplicates. Where both locks are needed, m_sweepLock is taken before m_lock.
 */
#include "server/runtime/SSLCertificateJobs.h"

#include <cstdlib>
#include <exception>

#include "ybase/system/YSystem.h"
#include "ybase/thread/YMutexLocker.h"

namespace {
// How often a held job looks whether its hold file is gone.
const unsigned long HOLD_POLL_MS = 50;
} // namespace

SSLCertificateJobs& SSLCertificateJobs::instance()
{
    // Constructed on first use; its destructor at program exit joins the thread before the members
    // that thread uses are destroyed.
    static SSLCertificateJobs jobs;
    return jobs;
}

SSLCertificateJobs::SSLCertificateJobs()
{
    if (const char* holdFile = std::getenv("CORVANE_TEST_CERTIFICATE_HOLD"))
        m_holdFile = holdFile;
}

SSLCertificateJobs::~SSLCertificateJobs()
{
    shutdown();
}

bool SSLCertificateJobs::submit(const char* key, std::function<bool()> work)
{
    SSLCertificateJobs& self = instance();
    YMutexLocker locker(self.m_lock);
    // A key already pending counts as success, and the work passed this time is discarded.
    if (self.m_pending.get(key) != nullptr)
        return true;
    // The running job has already left m_queue, so it does not count: 64 jobs may wait behind it,
    // and the next one is refused.
    if (self.m_stopping || self.m_queue.size() >= MAX_QUEUED)
        return false;
    self.m_queue.push_back(Job{YString(key), std::move(work)});
    self.m_pending.put(key, 1);
    if (!self.isActive())
        self.getThread().start(&self);
    self.getThread().signal();
    return true;
}

SSLCertificateJobs::State SSLCertificateJobs::getState(const char* key)
{
    SSLCertificateJobs& self = instance();
    YMutexLocker locker(self.m_lock);
    if (self.m_pending.get(key) != nullptr)
        return State::PENDING;
    // An expired refusal is dropped only when its key is asked for. A job that failed at 10000 ms
    // reports FAILED up to 69999 ms and NONE from 70000 ms on.
    if (const uint64_t* until = self.m_failed.get(key)) {
        if (YSystem::getMonotonicMs() < *until)
            return State::FAILED;
        self.m_failed.remove(key);
    }
    return State::NONE;
}

void SSLCertificateJobs::addWakeUp(const void* owner, WakeUp wakeUp)
{
    SSLCertificateJobs& self = instance();
    YMutexLocker locker(self.m_lock);
    self.m_wakeUps.emplace_back(owner, std::move(wakeUp));
}

void SSLCertificateJobs::removeWakeUp(const void* owner)
{
    SSLCertificateJobs& self = instance();
    YMutexLocker locker(self.m_lock);
    std::erase_if(self.m_wakeUps, [owner](const auto& entry) { return entry.first == owner; });
}

void SSLCertificateJobs::setSweep(const void* owner, std::function<void()> sweep, uint64_t intervalMs)
{
    // Replaces the owner's earlier sweep. This must come before m_lock is taken, because
    // removeSweep locks m_sweepLock first; the opposite order could deadlock with runDueSweeps.
    removeSweep(owner);
    SSLCertificateJobs& self = instance();
    YMutexLocker locker(self.m_lock);
    if (self.m_stopping)
        return;
    self.m_sweeps.push_back(Sweep{owner, std::move(sweep), intervalMs, YSystem::getMonotonicMs() + intervalMs});
    if (!self.isActive())
        self.getThread().start(&self);
    self.getThread().signal();
}

void SSLCertificateJobs::removeSweep(const void* owner)
{
    SSLCertificateJobs& self = instance();
    // The jobs' thread holds this lock while sweeps run, so once it is acquired no sweep is in
    // progress and the owner may go away after the return.
    YMutexLocker sweeping(self.m_sweepLock);
    YMutexLocker locker(self.m_lock);
    std::erase_if(self.m_sweeps, [owner](const Sweep& sweep) { return sweep.owner == owner; });
}

void SSLCertificateJobs::runDueSweeps()
{
    // Held through the calls below, whereas m_lock is held only while the due sweeps are picked,
    // so submit and getState need not wait for a slow sweep.
    YMutexLocker sweeping(m_sweepLock);
    std::vector<std::function<void()>> due;
    {
        YMutexLocker locker(m_lock);
        const uint64_t now = YSystem::getMonotonicMs();
        for (Sweep& sweep : m_sweeps) {
            if (now >= sweep.nextMs) {
                // Counted from now rather than from the missed time, so a delay causes no burst of
                // runs: with an interval of 1000, a sweep due at 5000 but reached at 7300 runs
                // once and is next due at 8300.
                sweep.nextMs = now + sweep.intervalMs;
                due.push_back(sweep.work);
            }
        }
    }
    for (const auto& work : due) {
        try {
            work();
        } catch (const std::exception&) {
            // A sweep logs its own failures; the next one tries again.
        }
    }
}

unsigned long SSLCertificateJobs::msUntilNextSweep()
{
    YMutexLocker locker(m_lock);
    // Without sweeps the thread sleeps until a job is queued.
    uint64_t wait = 0;
    const uint64_t now = YSystem::getMonotonicMs();
    for (const Sweep& sweep : m_sweeps) {
        // An overdue sweep gives 1 and not 0, because 0 stands for "no sweep" here and in the
        // caller's wait.
        const uint64_t left = sweep.nextMs > now ? sweep.nextMs - now : 1;
        if (wait == 0 || left < wait)
            wait = left;
    }
    return static_cast<unsigned long>(wait);
}

void SSLCertificateJobs::shutdown()
{
    SSLCertificateJobs& self = instance();
    {
        YMutexLocker locker(self.m_lock);
        self.m_stopping = true;
        // Only queued keys are released here; the key of a running job stays pending until finish
        // removes it.
        for (const Job& job : self.m_queue)
            self.m_pending.remove(job.key);
        self.m_queue.clear();
    }
    self.getThread().signal();
    // Joined without m_lock, since the thread needs that lock to see m_stopping and to finish its
    // current job.
    self.getThread().join(YThread::WAIT_INFINITE);
    YMutexLocker locker(self.m_lock);
    // Reset only after the join, so that a later submit or setSweep can start the thread again.
    self.m_stopping = false;
    self.m_sweeps.clear();
    self.m_pending.removeAll();
    self.m_failed.removeAll();
}


bool SSLCertificateJobs::takeNext(YString& key, std::function<bool()>& work)
{
    YMutexLocker locker(m_lock);
    if (m_stopping || m_queue.empty())
        return false;
    // The key stays in m_pending, so the same pair cannot be queued again while its job runs.
    key = m_queue.front().key;
    work = std::move(m_queue.front().work);
    m_queue.erase(m_queue.begin());
    return true;
}

void SSLCertificateJobs::finish(const YString& key, bool succeeded)
{
    std::vector<WakeUp> wakeUps;
    {
        YMutexLocker locker(m_lock);
        // Both tables change under one lock, so getState cannot see a failed key as NONE in
        // between. The wake-ups come afterwards, when the new state is already visible, and run
        // without m_lock so that they may call back into this class.
        m_pending.remove(key);
        if (!succeeded)
            m_failed.put(key, YSystem::getMonotonicMs() + FAILURE_HOLD_MS);
        for (const auto& entry : m_wakeUps)
            wakeUps.push_back(entry.second);
    }
    for (const WakeUp& wakeUp : wakeUps)
        wakeUp();
}

void SSLCertificateJobs::holdWhileFileExists()
{
    for (;;) {
        {
            YMutexLocker locker(m_lock);
            // Checked on each round, so that shutdown is not held up by a hold file that stays in
            // place.
            if (m_stopping)
                return;
        }
        if (m_holdFile.length() == 0 || !YSystem::existsFile(m_holdFile, false))
            return;
        getThread().wait(HOLD_POLL_MS);
    }
}

void SSLCertificateJobs::run()
{
    for (;;) {
        {
            YMutexLocker locker(m_lock);
            if (m_stopping)
                return;
        }
        // Sweeps go before each job, so a long queue cannot starve them; a due sweep waits for one
        // job at most.
        runDueSweeps();
        YString key;
        std::function<bool()> work;
        if (!takeNext(key, work)) {
            getThread().wait(msUntilNextSweep());
            continue;
        }
        holdWhileFileExists();
        {
            YMutexLocker locker(m_lock);
            // Returning here drops a job that was taken but not started, without calling finish;
            // shutdown then clears its key from m_pending.
            if (m_stopping)
                return;
        }
        bool succeeded = false;
        try {
            succeeded = work();
        } catch (const std::exception&) {
            succeeded = false;  // the job logs its own failures
        }
        finish(key, succeeded);
    }
}
