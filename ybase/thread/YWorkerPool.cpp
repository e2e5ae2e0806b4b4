/*
 * Jobs pass from submit through one mutex-guarded queue to the threads in work, which run them
 * with the mutex released. stop sets a flag under the same mutex, wakes the waiting threads and
 * joins them; start begins with a stop, so it can replace a running set.
 */
#include "ybase/thread/YWorkerPool.h"

YWorkerPool::~YWorkerPool()
{
    stop();
}

void YWorkerPool::start(unsigned threads, unsigned queueBound)
{
    stop();
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_stop = false;
        m_queueBound = queueBound;
    }
    const unsigned count = threads > 0 ? threads : 1;
    for (unsigned i = 0; i < count; ++i)
        m_threads.emplace_back([this] { work(); });
}

void YWorkerPool::stop()
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_stop = true;
        m_queue.clear();
    }
    m_wakeup.notify_all();
    // Joined with the mutex free, because a thread must take it again to see m_stop and return. A
    // job must not call stop: its thread would join itself.
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
}

bool YWorkerPool::submit(Job job)
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_stop || m_threads.empty() || m_queue.size() >= m_queueBound)
            return false;
        m_queue.push_back(std::move(job));
    }
    m_wakeup.notify_one();
    return true;
}

unsigned YWorkerPool::load()
{
    std::lock_guard<std::mutex> locker(m_lock);
    return static_cast<unsigned>(m_queue.size()) + m_running;
}

void YWorkerPool::work()
{
    std::unique_lock<std::mutex> locker(m_lock);
    for (;;) {
        m_wakeup.wait(locker, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        locker.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; the thread stays for the next one.
        }
        // m_running belongs to the mutex, and the next wait needs it held.
        locker.lock();
        --m_running;
    }
}
