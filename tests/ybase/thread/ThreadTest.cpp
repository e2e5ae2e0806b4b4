/*
 * Takes a YThread through start, signal, join, kill and restart. Each runnable carries its own
 * thread object, reached by getThread(), and the tests hand the runnable back to that thread's
 * start. The runnables report through atomics, which the test reads while run() may still be going
 * on. Those whose run() can block kill their thread on destruction, so that a failed assertion
 * leaves no thread using a destroyed object.
 */
#include "ybase/except/YThreadException.h"
#include "ybase/thread/YRunable.h"
#include "ybase/thread/YThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sleeps on its own wake-up semaphore until signalled, counting its runs.
class SleeperRunable : public YRunable {
public:
    // The kill belongs in this destructor, not in a base class: runs and woke are destroyed right
    // after this body, and run() may still write to them.
    ~SleeperRunable() override { getThread().kill(); }
    void run() override
    {
        ++runs;
        // A limit of 0 waits without end, so the run finishes only by a signal or a kill.
        woke = getThread().wait(0);
    }
    std::atomic<int> runs{0};
    std::atomic<bool> woke{false};
};

class QuickRunable : public YRunable {
public:
    void run() override { ++runs; }
    std::atomic<int> runs{0};
};

// Blocks in a system sleep, a cancellation point, and never returns by itself.
class StuckRunable : public YRunable {
public:
    ~StuckRunable() override { getThread().kill(); }
    void run() override
    {
        entered = true;
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::atomic<bool> entered{false};
};

class ThrowingRunable : public YRunable {
public:
    void run() override { throw std::runtime_error("escaped"); }
};

// Polls every 2 ms until the predicate holds, or returns false once more than ms milliseconds have
// passed. The predicate is asked before the time, so one that already holds passes without a
// sleep.
template <class Pred>
bool waitUntil(Pred pred, int ms = 2000)
{
    const auto start = Clock::now();
    while (!pred()) {
        if (msSince(start) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(YThread, StartSignalJoinAndRestart)
{
    SleeperRunable runable;
    YThread& thread = runable.getThread();
    ASSERT_TRUE(thread.start(&runable));
    EXPECT_TRUE(thread.isActive());
    EXPECT_TRUE(runable.isActive());
    EXPECT_FALSE(thread.start(&runable)) << "a second start while active must start nothing";
    // The sleeper has had no signal yet, so the join must run out of time.
    EXPECT_FALSE(thread.join(50));

    thread.signal();
    EXPECT_TRUE(thread.join(2000));
    EXPECT_FALSE(thread.isActive());
    EXPECT_TRUE(runable.woke);
    EXPECT_TRUE(thread.join(100)) << "joining a finished thread again";
    // Still one run: the refused second start must not have called run() again.
    EXPECT_EQ(runable.runs, 1);

    ASSERT_TRUE(thread.start(&runable)) << "a finished thread object starts again";
    // The new run may not have reached its wait yet; the signal has to be kept until it does.
    thread.signal();
    EXPECT_TRUE(thread.join(2000));
    EXPECT_EQ(runable.runs, 2);
}

TEST(YThread, ShortRunNeverLeavesActiveSet)
{
    QuickRunable runable;
    // A run this short can be over before start returns. Many rounds give that order a chance to
    // occur, and after each join the runnable must no longer count as active.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(runable.getThread().start(&runable)) << "round " << i;
        ASSERT_TRUE(runable.getThread().join(2000));
        ASSERT_FALSE(runable.isActive());
    }
    EXPECT_EQ(runable.runs, 200);
}

TEST(YThread, WakeUpSemaphore)
{
    SleeperRunable idle;
    const auto before = Clock::now();
    EXPECT_FALSE(idle.getThread().wait(100)) << "no semaphore before start";
    // Without a semaphore the wait has to fail at once, not after its 100 ms.
    EXPECT_LT(msSince(before), 90);
    idle.getThread().signal();  // no effect before start

    // A thread object that is not running a sleeper: drive its semaphore from here.
    QuickRunable runable;
    YThread& thread = runable.getThread();
    ASSERT_TRUE(thread.start(&runable));
    // The run is over, but the semaphore stays usable, and no other thread waits on it now.
    ASSERT_TRUE(thread.join(2000));

    thread.signal();
    thread.signal();
    auto start = Clock::now();
    EXPECT_TRUE(thread.wait(100));
    EXPECT_TRUE(thread.wait(100)) << "each signal lets exactly one wait pass";
    // Both waits together stay below a single timeout, so neither can have passed by waiting.
    EXPECT_LT(msSince(start), 90);

    start = Clock::now();
    EXPECT_FALSE(thread.wait(100));
    EXPECT_GE(msSince(start), 90);

    // 0 and -1 (as unsigned) wait without limit until signalled.
    for (unsigned long unlimited : {0ul, static_cast<unsigned long>(-1)}) {
        std::thread signaller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            thread.signal();
        });
        start = Clock::now();
        EXPECT_TRUE(thread.wait(unlimited));
        // The clock starts after the signaller does, so the bound is 100 for a sleep of 150 ms.
        EXPECT_GE(msSince(start), 100);
        signaller.join();
    }
}

TEST(YThread, KillEndsABlockedThread)
{
    StuckRunable runable;
    YThread& thread = runable.getThread();
    EXPECT_FALSE(thread.kill()) << "nothing to kill on an idle thread";
    ASSERT_TRUE(thread.start(&runable));
    // Waits for run() to be entered, so that the kill meets a working thread and not one still
    // starting.
    ASSERT_TRUE(waitUntil([&] { return runable.entered.load(); }));
    EXPECT_FALSE(thread.join(50));

    const auto start = Clock::now();
    // This run() never returns by itself, so the thread can only have been ended from outside.
    EXPECT_TRUE(thread.kill());
    EXPECT_LT(msSince(start), 1500);
    EXPECT_FALSE(thread.isActive());
    EXPECT_FALSE(runable.isActive());
    EXPECT_FALSE(thread.kill());
    EXPECT_FALSE(thread.wait(10)) << "a killed thread is idle again";

    // Cleared before the restart, or the wait below would pass on the value left by the first run.
    runable.entered = false;
    ASSERT_TRUE(thread.start(&runable)) << "a killed thread object starts again";
    ASSERT_TRUE(waitUntil([&] { return runable.entered.load(); }));
    EXPECT_TRUE(thread.kill());
}

TEST(YThread, DestroyingARunningRunableEndsItsThread)
{
    const auto start = Clock::now();
    {
        StuckRunable runable;
        ASSERT_TRUE(runable.getThread().start(&runable));
        ASSERT_TRUE(waitUntil([&] { return runable.entered.load(); }));
    }
    // The scope's end destroyed the runnable, whose destructor kills the thread; the bound shows
    // that this did not hang.
    EXPECT_LT(msSince(start), 3000);
}

TEST(YThread, EscapedExceptionEndsOnlyTheThread)
{
    ThrowingRunable runable;
    ASSERT_TRUE(runable.getThread().start(&runable));
    // The exception has to be stopped inside the thread: one that left a thread's top function
    // would normally end the whole process.
    EXPECT_TRUE(runable.getThread().join(2000));
    EXPECT_FALSE(runable.isActive());
}

TEST(YThread, PriorityIsBestEffort)
{
    SleeperRunable runable;
    YThread& thread = runable.getThread();
    thread.setPriority(YThread::PRIORITY_TIME_CRITICAL);  // stored before start
    ASSERT_TRUE(thread.start(&runable));
    // The system may refuse a change of priority. The test asks only that nothing is thrown and
    // that the last value set is the one read back.
    EXPECT_NO_THROW(thread.setPriority(YThread::PRIORITY_HIGHEST));
    EXPECT_NO_THROW(thread.setPriority(YThread::PRIORITY_LOWEST));
    EXPECT_EQ(thread.getPriority(), YThread::PRIORITY_LOWEST);
    thread.signal();
    EXPECT_TRUE(thread.join(2000));
}
