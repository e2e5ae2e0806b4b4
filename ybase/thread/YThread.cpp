#include "ybase/thread/YThread.h"

#include "ybase/except/YThreadException.h"
#include "ybase/thread/YDeadline.h"
#include "ybase/thread/YRunable.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// What the running thread and its YThread object share. The thread reads it
// only as it starts. The YThread frees it once the thread has ended; a thread
// that is let go after a kill keeps its record (it may still read it).
struct YThread::Control {
    YRunable* runable = nullptr;
    std::atomic<pid_t> tid{0};
    std::atomic<int> priority{0};
};

namespace {

// How long kill waits for a cancelled thread to unwind before it lets it go.
constexpr unsigned long KILL_UNWIND_MS = 1000;

// Linux schedules normal threads by their nice value; the platform levels
// map onto it. Lowering always works, raising needs the right to do so.
int niceValueOf(int priority)
{
    if (priority >= 15) return -10;
    if (priority >= 2) return -5;
    if (priority == 1) return -2;
    if (priority == 0) return 0;
    if (priority == -1) return 2;
    if (priority >= -2) return 5;
    return 19;
}

void applyNice(pid_t tid, int priority)
{
    if (tid != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceValueOf(priority));  // best effort
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer marks the frames of a thread that a kill unwinds
// (cancellation) as still in use, because that unwinding bypasses its
// exception hooks; its own bookkeeping then trips over the stale marks when
// the thread ends. This guard, run by the unwinding in the entry frame,
// clears the marks of everything below it. Sanitizer builds only.
struct StackMarksGuard {
    ~StackMarksGuard() { clearBelow(); }
    __attribute__((noinline)) static void clearBelow()
    {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return;
        void* low = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        char* top = static_cast<char*>(__builtin_frame_address(0));
        if (top > static_cast<char*>(low))
            __asan_unpoison_memory_region(low, static_cast<size_t>(top - static_cast<char*>(low)));
    }
};
#else
struct StackMarksGuard {};
#endif

// Kept in this file's scope (not in the anonymous namespace) so the friend
// declaration of YRunable can name it through YThread.
struct YThreadEntry {
    // There is no catch (...): the unwinding of a kill passes through this
    // frame (running only the sanitizer guard).
    static void* run(void* p)
    {
        [[maybe_unused]] StackMarksGuard guard;
        YThread::Control* control = static_cast<YThread::Control*>(p);
        const pid_t tid = gettid();
        control->tid.store(tid);
        applyNice(tid, control->priority.load());

        YRunable* runable = control->runable;
        try {
            runable->run();
        } catch (const std::exception& e) {
            // The thread is the last boundary; ending the process for a
            // service's escaped failure would take every other service down.
            std::fprintf(stderr, "Uncaught exception ends thread: %s\n", e.what());
        }
        // The last touch of the runable: its owner may destroy it right after.
        YThread::markFinished(runable);
        return nullptr;
    }
};

void YThread::markFinished(YRunable* runable) { runable->m_active.store(false); }

YThread::YThread() = default;

YThread::~YThread()
{
    try {
        if (isActive())
            kill();
    } catch (const YException&) {
        // A thread that cannot be ended is let go; joining it would hang.
        if (m_hasHandle)
            letGo();
    }
    releaseThread();
}

bool YThread::start(YRunable* runable)
{
    if (isActive())
        return false;
    releaseThread();
    m_wakeup.create(0);
    m_runable = runable;
    m_control = std::make_unique<Control>();
    m_control->runable = runable;
    m_control->priority.store(m_priority);

    // Set before the thread exists, so a very short run cannot leave it set.
    runable->m_active.store(true);
    const int rc = pthread_create(&m_handle, nullptr, &YThreadEntry::run, m_control.get());
    if (rc != 0) {
        m_control.reset();
        runable->m_active.store(false);
        m_runable = nullptr;
        throw YThreadException("Cannot create new thread.", -1, static_cast<unsigned long>(rc));
    }
    m_hasHandle = true;
    applyPriority();
    return true;
}

bool YThread::isActive() const { return m_runable != nullptr && m_runable->isActive(); }

bool YThread::join(unsigned long ms)
{
    if (!m_hasHandle)
        return true;
    if (pthread_equal(m_handle, pthread_self()))
        return false;
    int rc;
    if (ms >= 0xFFFFFFFFul) {
        rc = pthread_join(m_handle, nullptr);
    } else {
        const timespec deadline = ybase_thread::realtimeDeadline(ms);
        rc = pthread_timedjoin_np(m_handle, nullptr, &deadline);
    }
    if (rc != 0)
        return false;
    m_hasHandle = false;
    return true;
}

bool YThread::kill()
{
    if (!isActive())
        return false;
    if (m_hasHandle) {
        const int rc = pthread_cancel(m_handle);
        if (rc != 0 && rc != ESRCH)
            throw YThreadException("Cannot kill thread.", -3, static_cast<unsigned long>(rc));
        // Give the cancelled thread a moment to unwind; one that never reaches
        // a cancellation point is let go rather than waited for.
        if (pthread_equal(m_handle, pthread_self()) || !join(KILL_UNWIND_MS))
            letGo();
    }
    markFinished(m_runable);
    m_runable = nullptr;
    m_wakeup.close();
    m_control.reset();
    return true;
}

void YThread::setPriority(Priority p)
{
    m_priority = p;
    if (isActive())
        applyPriority();
}

bool YThread::wait(unsigned long ms)
{
    if (!m_wakeup.isCreated())
        return false;
    const long asSigned = static_cast<long>(ms);
    if (asSigned < 1)
        return m_wakeup.wait(0);
    return m_wakeup.wait(asSigned > INT_MAX ? INT_MAX : static_cast<int>(asSigned));
}

void YThread::signal() { m_wakeup.signal(); }

void YThread::releaseThread()
{
    // Only a finished (or never started) thread is released here: its run
    // has returned, so joining waits at most for the thread's last steps.
    if (m_hasHandle) {
        if (pthread_equal(m_handle, pthread_self())) {
            letGo();
        } else {
            pthread_join(m_handle, nullptr);
            m_hasHandle = false;
        }
    }
    m_wakeup.close();
    m_control.reset();
}

void YThread::applyPriority()
{
    if (!m_control)
        return;
    m_control->priority.store(m_priority);
    // Before the thread has recorded its id it applies the stored value itself.
    applyNice(m_control->tid.load(), m_priority);
}

void YThread::letGo()
{
    pthread_detach(m_handle);
    m_hasHandle = false;
    (void)m_control.release();  // still the thread's to read
}
