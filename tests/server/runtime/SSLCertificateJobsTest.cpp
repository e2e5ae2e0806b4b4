/*
 * Tests the background runner for certificate jobs: one job per key, keys held as failed, wake-up
 * callbacks and a repeated sweep. The work happens on another thread, so the tests share atomics
 * with their lambdas and poll through eventually. The runner's state is static and outlasts a
 * test, so each test removes its callbacks, which refer to local variables, and ends with
 * shutdown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/runtime/SSLCertificateJobs.h"

namespace {

// Waits (generously) until the condition holds.
template <class Condition>
bool eventually(Condition condition)
{
    // 6000 rounds of 10 ms give about a minute before giving up; a condition that holds returns at
    // once. The call after the loop looks once more after the last sleep.
    for (int i = 0; i < 6000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(SSLCertificateJobs, OneJobPerPairAndFailuresAreHeld)
{
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::atomic<int> wakeUps{0};
    // The address of wakeUps serves as the key under which the callback is registered and later
    // removed.
    SSLCertificateJobs::addWakeUp(&wakeUps, [&] { ++wakeUps; });
    // Keeps the job unfinished until release is set, so the PENDING check below cannot lose a race
    // against a job that is already done.
    auto slow = [&] {
        ++runs;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    ASSERT_TRUE(SSLCertificateJobs::submit("held.test", slow));
    // Asked again while queued or running: no second job.
    ASSERT_TRUE(SSLCertificateJobs::submit("held.test", slow));
    EXPECT_EQ(SSLCertificateJobs::getState("held.test"), SSLCertificateJobs::State::PENDING);
    EXPECT_EQ(SSLCertificateJobs::getState("other.test"), SSLCertificateJobs::State::NONE);
    release = true;
    EXPECT_TRUE(eventually([] { return SSLCertificateJobs::getState("held.test") == SSLCertificateJobs::State::NONE; }));
    EXPECT_EQ(runs.load(), 1);
    // Polled separately, so the test assumes no order between the state going back to NONE and the
    // wake-up call.
    EXPECT_TRUE(eventually([&] { return wakeUps.load() >= 1; }));

    // A job that fails (or throws) leaves its pair refused for a while.
    ASSERT_TRUE(SSLCertificateJobs::submit("failing.test", [] { return false; }));
    // The exception must be caught on the jobs thread and counted as a failure, just like a
    // returned false.
    ASSERT_TRUE(SSLCertificateJobs::submit("throwing.test", []() -> bool { throw std::runtime_error("broken"); }));
    for (const char* key : {"failing.test", "throwing.test"})
        EXPECT_TRUE(eventually([key] { return SSLCertificateJobs::getState(key) == SSLCertificateJobs::State::FAILED; }))
            << key;

    // Must come before the test returns, because the callback refers to the local wakeUps.
    SSLCertificateJobs::removeWakeUp(&wakeUps);
    SSLCertificateJobs::shutdown();
    // Shutdown also forgets held failures, so the next test starts with no refused keys.
    EXPECT_EQ(SSLCertificateJobs::getState("failing.test"), SSLCertificateJobs::State::NONE);
}

TEST(SSLCertificateJobs, SweepRunsOnTheJobsThreadUntilRemoved)
{
    std::atomic<int> sweeps{0};
    int owner = 0;
    SSLCertificateJobs::setSweep(&owner, [&] { ++sweeps; }, 10);
    EXPECT_TRUE(eventually([&] { return sweeps.load() >= 2; }));
    SSLCertificateJobs::removeSweep(&owner);
    // Read after removeSweep has returned. The comparison at the end relies on no sweep being
    // under way or starting from then on.
    const int after = sweeps.load();
    // A job still runs after the removal; the removed sweep no longer does.
    std::atomic<bool> ran{false};
    // The assignment yields true, so one expression both marks the run and reports success.
    ASSERT_TRUE(SSLCertificateJobs::submit("after.test", [&] { return ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(sweeps.load(), after);
    SSLCertificateJobs::shutdown();
}

} // namespace
