/*
 * Fills a pool of two threads and three queue places to its limit with jobs held on a condition
 * variable, then releases them and checks that the pool keeps working until it is stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ybase/thread/YWorkerPool.h"

TEST(YWorkerPool, RunsJobsAndRefusesBeyondItsQueue)
{
    YWorkerPool pool;
    EXPECT_FALSE(pool.submit([] {}));  // not running yet
    pool.start(2, 3);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> done{0};
    std::atomic<int> started{0};
    auto blocker = [&] {
        ++started;
        std::unique_lock<std::mutex> locker(lock);
        changed.wait(locker, [&] { return release; });
        ++done;
    };
    // Two threads held, three waiting: the sixth job is refused.
    ASSERT_TRUE(pool.submit(blocker));
    ASSERT_TRUE(pool.submit(blocker));
    // Both blockers must have left the queue first, or they would take places meant for the next
    // three jobs.
    while (started.load() < 2)
        std::this_thread::yield();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(pool.submit([&] { ++done; })) << i;
    EXPECT_FALSE(pool.submit([&] { ++done; }));
    {
        std::lock_guard<std::mutex> locker(lock);
        // Set under the lock, so that a blocker cannot miss the change between its check and its
        // sleep.
        release = true;
    }
    changed.notify_all();
    while (done.load() < 5)
        std::this_thread::yield();
    // A job that throws leaves its thread working.
    EXPECT_TRUE(pool.submit([] { throw 1; }));
    EXPECT_TRUE(pool.submit([&] { ++done; }));
    // Six is the five jobs released before plus the one after the throw.
    while (done.load() < 6)
        std::this_thread::yield();
    pool.stop();
    EXPECT_FALSE(pool.submit([] {}));
}
