/*
 * Wraps an unnamed POSIX semaphore in an owned handle; a null handle means not created, which
 * wait, signal and isCreated all test.
 */
#include "ybase/thread/YSemaphore.h"

#include "ybase/thread/YDeadline.h"

#include <cerrno>
#include <semaphore.h>

struct YSemaphore::Handle {
    sem_t sem;
    explicit Handle(int initialCount)
    {
        // A negative count starts at 0, since the cast would turn it into a huge value.
        sem_init(&sem, 0, initialCount < 0 ? 0u : static_cast<unsigned>(initialCount));
    }
    ~Handle() { sem_destroy(&sem); }
};

YSemaphore::YSemaphore() = default;

YSemaphore::YSemaphore(int initialCount) { create(initialCount); }

YSemaphore::~YSemaphore() = default;

void YSemaphore::create(int initialCount)
{
    // The new semaphore is built before the old one is destroyed; no thread may still be waiting
    // on the old one.
    m_handle = std::make_unique<Handle>(initialCount);
}

bool YSemaphore::wait(int ms)
{
    if (!m_handle)
        return false;
    if (ms < 1) {
        while (sem_wait(&m_handle->sem) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    const timespec deadline = ybase_thread::realtimeDeadline(static_cast<unsigned long>(ms));
    // A signal handler can interrupt the wait. The deadline is absolute, so retrying does not
    // restart the full ms.
    while (sem_timedwait(&m_handle->sem, &deadline) != 0) {
        if (errno != EINTR)
            return false;  // ETIMEDOUT
    }
    return true;
}

void YSemaphore::signal()
{
    if (m_handle)
        sem_post(&m_handle->sem);  // EOVERFLOW at the maximum count: the count stays
}

void YSemaphore::close() { m_handle.reset(); }

bool YSemaphore::isCreated() const { return m_handle != nullptr; }
