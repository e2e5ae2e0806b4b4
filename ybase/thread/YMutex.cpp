/*
 * Wraps a recursive, robust pthread mutex in a handle that exists only between create and close.
 * Without a handle, enter returns false and leave does nothing.
 */
#include "ybase/thread/YMutex.h"

#include "ybase/thread/YDeadline.h"

#include <cerrno>
#include <pthread.h>

// A recursive, robust mutex: robust so that a holder that ends without
// leaving makes the next enter succeed (EOWNERDEAD), as an abandoned mutex.
struct YMutex::Handle {
    pthread_mutex_t mutex;
    Handle()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~Handle() { pthread_mutex_destroy(&mutex); }
};

YMutex::YMutex() = default;

YMutex::YMutex(bool) {}

YMutex::~YMutex() = default;

void YMutex::create(bool initialOwner)
{
    // An existing lock is kept, and then initialOwner has no effect: the caller does not enter it.
    if (m_handle)
        return;
    m_handle = std::make_unique<Handle>();
    if (initialOwner)
        enter(-1);
}

bool YMutex::enter(int ms)
{
    if (!m_handle)
        return false;
    int rc;
    if (ms < 0) {
        rc = pthread_mutex_lock(&m_handle->mutex);
    } else if (ms == 0) {
        rc = pthread_mutex_trylock(&m_handle->mutex);
    } else {
        // The timed lock takes an absolute time, so the relative ms is converted first.
        const timespec deadline = ybase_thread::realtimeDeadline(static_cast<unsigned long>(ms));
        rc = pthread_mutex_timedlock(&m_handle->mutex, &deadline);
    }
    if (rc == EOWNERDEAD) {
        // The caller already owns the mutex here. Without marking it consistent, its next full
        // unlock would make the mutex permanently unusable.
        pthread_mutex_consistent(&m_handle->mutex);
        return true;
    }
    return rc == 0;
}

void YMutex::leave()
{
    if (m_handle)
        pthread_mutex_unlock(&m_handle->mutex);
}

void YMutex::close() { m_handle.reset(); }
