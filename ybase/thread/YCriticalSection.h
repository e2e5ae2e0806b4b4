#pragma once

#include "ybase/YBaseApi.h"

#include <mutex>

// A critical section: a lock that the owning thread may enter again while it
// holds it (recursive). It is the only lock the system uses for shared data.
// Objects embed one and enter it through YSystem::enterMutex/leaveMutex or,
// for a scope, through YMutexLocker.
//
// Copying an object that embeds a section must not share or copy the lock
// state, so a copy is a fresh, unlocked section and assignment leaves the
// target's section as it is.
class YBASE_API YCriticalSection {
public:
    YCriticalSection() = default;
    YCriticalSection(const YCriticalSection&) {}
    YCriticalSection& operator=(const YCriticalSection&) { return *this; }

    // Waits until the section is free (or already held by this thread).
    void enter();
    // Enters without waiting; false when another thread holds it.
    bool tryEnter();
    // Leaves once; must be called by the owning thread, once per enter.
    void leave();

private:
    std::recursive_mutex m_mutex;
};
