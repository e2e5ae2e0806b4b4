#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutex.h"

// Scope guard: holds a critical section or a YMutex exactly for the lifetime
// of the locker, also when the scope is left by an exception. A default
// locker holds nothing until lock(); a locker holds at most one lock.
class YBASE_API YMutexLocker {
public:
    YMutexLocker() = default;
    explicit YMutexLocker(YCriticalSection& section);
    // Waits for the mutex without limit.
    explicit YMutexLocker(YMutex& mutex);
    ~YMutexLocker();
    YMutexLocker(const YMutexLocker&) = delete;
    YMutexLocker& operator=(const YMutexLocker&) = delete;

    // Releases what the locker held before, then takes the new lock.
    void lock(YCriticalSection& section);
    void lock(YMutex& mutex);

private:
    void release();

    YCriticalSection* m_section = nullptr;
    YMutex* m_mutex = nullptr;
};
