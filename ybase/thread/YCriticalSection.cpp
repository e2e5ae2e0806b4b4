/*
 * Forwards to a std::recursive_mutex, so each successful enter or tryEnter needs its own leave.
 */
#include "ybase/thread/YCriticalSection.h"

void YCriticalSection::enter() { m_mutex.lock(); }

bool YCriticalSection::tryEnter() { return m_mutex.try_lock(); }

void YCriticalSection::leave() { m_mutex.unlock(); }
