#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/thread/YThread.h"

#include <atomic>

// Base of every service, listener, worker and job runner: an object with a
// run() operation and a thread of its own on which run executes.
//
// The active flag is true from getThread().start(this) until run has
// returned; it is set by the starting thread before the new thread exists
// and cleared by the thread itself, so a very short run cannot leave it set.
// Destroying a runable kills its thread when it is still active: a subclass
// stops its thread in its own destructor, before its members go away.
// A runable owns its thread and is not copyable.
class YBASE_API YRunable {
public:
    virtual ~YRunable();
    YRunable(const YRunable&) = delete;
    YRunable& operator=(const YRunable&) = delete;

    // The thread body; each subclass supplies it.
    virtual void run() = 0;

    bool isActive() const { return m_active.load(); }
    // The runable's thread: start, join, wait, signal, kill.
    YThread& getThread() { return m_thread; }
    const YThread& getThread() const { return m_thread; }

protected:
    YRunable();

private:
    friend class YThread;  // sets and clears the active flag

    std::atomic<bool> m_active{false};
    YThread m_thread;
};
