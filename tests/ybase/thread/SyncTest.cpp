/*
 * Exercises the blocking primitives from several threads: counting semaphores, recursive critical
 * sections, the scope locker and the timed mutex. A section lets its owner enter again, so whether
 * it is held is asked from a second thread, through freeForOthers. Waits are timed on the steady
 * clock, with lower bounds a little under the nominal time. Each helper thread is joined before
 * the locals it captured by reference go out of scope.
 */
#include "ybase/system/YSystem.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutex.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/thread/YSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether another thread can enter the section right now.
bool freeForOthers(YCriticalSection& section)
{
    // A plain bool is enough: the join orders the thread's write before the read in the return.
    bool entered = false;
    std::thread other([&] {
        entered = section.tryEnter();
        // The probe gives back what it took, from the thread that took it, so that asking leaves
        // the section as it was.
        if (entered)
            section.leave();
    });
    other.join();
    return entered;
}

}  // namespace

TEST(YSemaphore, CountsSignalsAndTimesOut)
{
    YSemaphore none;
    EXPECT_FALSE(none.wait(10));
    EXPECT_FALSE(none.wait(0)) << "no semaphore: false, not an endless wait";
    // Signalling without a semaphore must simply return; no result is checked.
    none.signal();

    YSemaphore sem(2);
    EXPECT_TRUE(sem.wait(50));
    EXPECT_TRUE(sem.wait(50));
    auto start = Clock::now();
    // Both initial counts are used up, so this wait has to run its full time.
    EXPECT_FALSE(sem.wait(100));
    EXPECT_GE(msSince(start), 90);

    sem.signal();
    EXPECT_TRUE(sem.wait(50)) << "a signal that came first is kept";

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sem.signal();
    });
    // Taken after the signaller began its 100 ms sleep, so part of it may already be over; hence
    // the bound of 80.
    start = Clock::now();
    EXPECT_TRUE(sem.wait(-1)) << "below 1 waits without limit";
    EXPECT_GE(msSince(start), 80);
    signaller.join();

    // The old count is down to 0 here, so the next wait can pass only on the count given to
    // create.
    sem.create(1);
    EXPECT_TRUE(sem.wait(10));
    sem.close();
    EXPECT_FALSE(sem.wait(10));
}

TEST(YSemaphore, NoSignalLostBetweenThreads)
{
    YSemaphore sem(0);
    constexpr int perThread = 500;
    std::vector<std::thread> signallers;
    for (int t = 0; t < 4; ++t)
        signallers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                sem.signal();
        });
    int taken = 0;
    // Takes while the threads still signal. If a signal were lost, the 2000 ms limit would end the
    // loop and the count would fail instead of the test hanging.
    while (taken < 4 * perThread && sem.wait(2000))
        ++taken;
    for (auto& s : signallers)
        s.join();
    EXPECT_EQ(taken, 4 * perThread);
    // Nothing may be left over: a signal counted twice would show here.
    EXPECT_FALSE(sem.wait(10));
}

TEST(YCriticalSection, RecursiveAndExclusive)
{
    YCriticalSection section;
    YSystem::initMutex(section);
    YSystem::enterMutex(section);
    YSystem::enterMutex(section);  // the owner enters again
    EXPECT_FALSE(freeForOthers(section));
    YSystem::leaveMutex(section);
    EXPECT_FALSE(freeForOthers(section)) << "entered twice, left once";
    YSystem::leaveMutex(section);
    EXPECT_TRUE(freeForOthers(section));

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The counter is not atomic, so only this lock keeps increments from being lost: 4
                // * 20000 = 80000.
                YMutexLocker lock(section);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    YSystem::deleteMutex(section);
}

TEST(YCriticalSection, CopyIsAFreshSection)
{
    YCriticalSection section;
    section.enter();
    // Copied while the source is held: a copy that took over the held state would not be free for
    // others.
    YCriticalSection copy(section);
    EXPECT_TRUE(freeForOthers(copy));
    section.leave();
}

TEST(YMutexLocker, LeavesTheSectionWhenTheScopeEnds)
{
    YCriticalSection section;
    {
        YMutexLocker lock(section);
        EXPECT_FALSE(freeForOthers(section));
    }
    EXPECT_TRUE(freeForOthers(section));

    try {
        YMutexLocker lock(section);
        // Unwinding destroys the locker before the handler runs, so the section must be free
        // afterwards.
        throw std::runtime_error("leave by exception");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(freeForOthers(section));

    YCriticalSection other;
    {
        YMutexLocker lock;
        EXPECT_TRUE(freeForOthers(section)) << "a default locker holds nothing";
        lock.lock(section);
        EXPECT_FALSE(freeForOthers(section));
        lock.lock(other);
        EXPECT_TRUE(freeForOthers(section)) << "taking a new lock releases the old one";
        EXPECT_FALSE(freeForOthers(other));
    }
    EXPECT_TRUE(freeForOthers(other));
}

TEST(YMutex, TimedEnterAndAbandonedOwner)
{
    YMutex none;
    EXPECT_FALSE(none.enter(10));

    YMutex mutex;
    mutex.create(true);  // this thread holds it
    // Starts as true, so only a timed enter that really returned false passes the check.
    bool entered = true;
    std::thread other([&] { entered = mutex.enter(100); });
    other.join();
    EXPECT_FALSE(entered);
    mutex.leave();

#ifndef __SANITIZE_THREAD__
    // A holder that ends without leaving: the next enter takes over. (The
    // thread sanitizer does not know robust mutexes: it keeps the ended
    // thread as the owner and reports the taking over as a wrong unlock.)
    std::thread holder([&] { EXPECT_TRUE(mutex.enter(100)); });
    // After the join the owner has ended while still holding the mutex.
    holder.join();
    EXPECT_TRUE(mutex.enter(500));
    mutex.leave();
#endif

    {
        YMutexLocker lock(mutex);
        std::thread blocked([&] { entered = mutex.enter(50); });
        blocked.join();
        EXPECT_FALSE(entered);
    }
    std::thread free([&] {
        entered = mutex.enter(50);
        // Leaves before the thread ends, so that the mutex is not left with an ended owner.
        if (entered)
            mutex.leave();
    });
    free.join();
    EXPECT_TRUE(entered);
}
