/*
 * Ties a lock to a scope through two pointers, at most one of them set, which release reads to
 * know what to leave.
 */
#include "ybase/thread/YMutexLocker.h"

YMutexLocker::YMutexLocker(YCriticalSection& section) { lock(section); }

YMutexLocker::YMutexLocker(YMutex& mutex) { lock(mutex); }

YMutexLocker::~YMutexLocker() { release(); }

void YMutexLocker::lock(YCriticalSection& section)
{
    release();
    section.enter();
    // Recorded only after enter returns, so an enter that throws leaves nothing to release.
    m_section = &section;
}

void YMutexLocker::lock(YMutex& mutex)
{
    release();
    if (mutex.enter(-1))
        m_mutex = &mutex;
}

void YMutexLocker::release()
{
    if (m_section) {
        m_section->leave();
        m_section = nullptr;
    }
    if (m_mutex) {
        m_mutex->leave();
        m_mutex = nullptr;
    }
}
