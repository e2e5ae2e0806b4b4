#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ybase/YBaseApi.h"

// A fixed set of threads that run the jobs handed to them, in the order
// they came. The queue of waiting jobs is bounded: a service that takes
// work from the network refuses more (submit gives false) instead of
// letting a flood pile up in memory. Jobs must not block for long: a pool
// whose threads all wait on something answers nothing else meanwhile.
class YBASE_API YWorkerPool {
public:
    using Job = std::function<void()>;

    YWorkerPool() = default;
    // Stops the pool (jobs still waiting are dropped).
    ~YWorkerPool();
    YWorkerPool(const YWorkerPool&) = delete;
    YWorkerPool& operator=(const YWorkerPool&) = delete;

    // Starts threads threads (at least 1) with room for queueBound waiting
    // jobs; a running pool is stopped first.
    void start(unsigned threads, unsigned queueBound);
    // Lets the running jobs finish, drops the waiting ones and joins the threads.
    void stop();
    bool isRunning() const { return !m_threads.empty(); }

    // Queues job; false (job not taken) when the queue is full or the pool
    // is not running.
    bool submit(Job job);
    // Jobs waiting plus jobs running.
    unsigned load();

private:
    void work();

    std::vector<std::thread> m_threads;
    std::deque<Job> m_queue;
    std::mutex m_lock;
    std::condition_variable m_wakeup;
    unsigned m_queueBound = 0;
    unsigned m_running = 0;
    bool m_stop = false;
};
