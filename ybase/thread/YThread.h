#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/thread/YSemaphore.h"

#include <memory>
#include <pthread.h>

class YRunable;

// The thread of a YRunable: runs the runable's run() on a new thread and
// carries a counting wake-up semaphore so that other threads can wake it
// (signal) while it sleeps in wait.
//
// States: idle (no thread), running (the runable is active), finished (run
// has returned; the object can be started again), idle again after kill.
// A thread object owns an operating-system thread and is not copyable.
// Failures to create or kill a thread raise YThreadException.
class YBASE_API YThread {
public:
    // Platform priority levels. The server uses HIGHEST and TIME_CRITICAL.
    // Raising a priority is best effort: a refusal by the system is ignored.
    using Priority = int;
    static constexpr Priority PRIORITY_IDLE = -15;
    static constexpr Priority PRIORITY_LOWEST = -2;
    static constexpr Priority PRIORITY_BELOW_NORMAL = -1;
    static constexpr Priority PRIORITY_NORMAL = 0;
    static constexpr Priority PRIORITY_ABOVE_NORMAL = 1;
    static constexpr Priority PRIORITY_HIGHEST = 2;
    static constexpr Priority PRIORITY_TIME_CRITICAL = 15;

    // Waits passed to join with this value (or the 32-bit "infinite" value)
    // have no limit.
    static constexpr unsigned long WAIT_INFINITE = static_cast<unsigned long>(-1);

    YThread();
    // Kills the thread when its runable is still active, then releases it.
    ~YThread();
    YThread(const YThread&) = delete;
    YThread& operator=(const YThread&) = delete;

    // False (and nothing started) while the recorded runable is active.
    // Otherwise releases the old thread, creates a new wake-up semaphore
    // (count 0), marks the runable active and runs runable->run() on a new
    // thread with the stored priority. Raises YThreadException
    // "Cannot create new thread." (id -1) when no thread can be created.
    bool start(YRunable* runable);
    // True while the recorded runable is active.
    bool isActive() const;
    // Waits at most ms milliseconds for the thread to end; true when it has
    // ended (also when there is no thread).
    bool join(unsigned long ms);
    // Last resort of a shutdown: ends the thread by cancellation and returns
    // to idle. Blocking calls are cancellation points; the thread's stack is
    // unwound, so a catch (...) on such a thread must rethrow. A thread that
    // has not ended a second after the cancellation is let go (detached).
    // False when no active runable is recorded. Raises YThreadException
    // "Cannot kill thread." (id -3) when it cannot be cancelled.
    bool kill();
    // Stores p and applies it at once to a running thread (best effort).
    void setPriority(Priority p);
    Priority getPriority() const { return m_priority; }
    // Waits on the wake-up semaphore: false at once before the first start;
    // ms below 1 (taken as a signed number) waits without limit and returns
    // true; otherwise false on timeout and true when signalled.
    bool wait(unsigned long ms);
    // Lets exactly one wait pass, also one that comes later. No effect
    // before start.
    void signal();

private:
    friend struct YThreadEntry;
    // Shared by the object and its running thread.
    struct Control;

    static void markFinished(YRunable* runable);
    void releaseThread();
    // Detaches a thread that is still running and leaves it its record.
    void letGo();
    void applyPriority();

    pthread_t m_handle{};
    bool m_hasHandle = false;
    YRunable* m_runable = nullptr;
    YSemaphore m_wakeup;
    Priority m_priority = PRIORITY_NORMAL;
    std::unique_ptr<Control> m_control;
};
