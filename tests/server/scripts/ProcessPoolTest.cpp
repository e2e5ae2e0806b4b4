#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/scripts/ProcessPool.h"

TEST(ProcessPoolTest, SlotNumbersFillEveryPlaceholder)
{
    EXPECT_STREQ("php-cgi -b /p/CorvanePipe_7_3 | /p/CorvanePipe_7_3",
                 ProcessPool::fillSlot("php-cgi -b /p/CorvanePipe_7_%i | /p/CorvanePipe_7_%i", 3));
    EXPECT_STREQ("100%", ProcessPool::fillSlot("100%", 3));
    EXPECT_STREQ("x12y", ProcessPool::fillSlot("x%iy", 12));
}

TEST(ProcessPoolTest, PipeDirectoryIsPrivateAndShort)
{
    ProcessPool pool;
    const YString& directory = pool.getPipeDirectory();
    struct stat info;
    ASSERT_EQ(0, stat(directory, &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    EXPECT_LT(directory.length() + 30, 107u);
    EXPECT_STREQ(directory, pool.getPipeDirectory());  // created once
}

namespace {

ProcessPool::Lease take(ProcessPool& pool, const char* command, const YString& pipeFormat, unsigned long waitMs,
                        ProcessPool::Refusal& refusal, std::function<bool()> gone = {})
{
    return pool.acquire(command, pipeFormat, waitMs, gone, refusal);
}

// A master that creates its "socket" (a plain file is enough for the pool's
// wait) and then runs the commands.
YString masterCommand(const YString& pipeFormat, const char* commands)
{
    return YString("sh -c \"touch ") + pipeFormat + "; " + commands + "\"";
}

}  // namespace

TEST(ProcessPoolTest, WorkersOfAMasterAreHandedOutOneRequestEach)
{
    ProcessPool pool;
    pool.setSlotCount(2);
    YString pipeFormat = pool.getPipeDirectory() + "/p%i";
    ProcessPool::Refusal refusal;
    // A master that forks two workers of its own.
    YString master = masterCommand(pipeFormat, "sleep 30 & sleep 30 & wait");
    ProcessPool::Lease first = take(pool, master, pipeFormat, 0, refusal);
    ProcessPool::Lease second = take(pool, master, pipeFormat, 0, refusal);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first.master, second.master);
    EXPECT_STREQ(pool.getPipeDirectory() + "/p1", first.pipeName);

    // Both busy: a request that may not wait is refused and counted.
    EXPECT_FALSE(take(pool, master, pipeFormat, 0, refusal));
    EXPECT_EQ(ProcessPool::Refusal::QUEUE_FULL, refusal);
    usleep(100000);
    ProcessPool::Status status = pool.getStatus();
    EXPECT_EQ(1u, status.masters);
    EXPECT_EQ(2u, status.workers);
    EXPECT_EQ(2u, status.busy);
    EXPECT_EQ(0u, status.idle);
    EXPECT_EQ(1u, status.queueFull);

    pool.release(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(take(pool, master, pipeFormat, 0, refusal));
    EXPECT_EQ(1u, pool.getStatus().served);

    // A master that ended (killed by hand) is replaced on a new socket.
    pid_t killed = second.master->process->getProcessHandle();
    kill(killed, SIGKILL);
    usleep(100000);
    ProcessPool::Lease fresh = take(pool, master, pipeFormat, 0, refusal);
    ASSERT_TRUE(fresh);
    EXPECT_NE(second.master, fresh.master);
    EXPECT_STREQ(pool.getPipeDirectory() + "/p2", fresh.pipeName);
    EXPECT_EQ(1u, pool.getStatus().mastersRestarted);
    pool.release(second);  // the old master's lease comes back harmlessly

    pool.killAll();
    EXPECT_FALSE(fresh.master->process->isRunning());
    EXPECT_EQ(0u, pool.count());
    pool.release(fresh);
}

TEST(ProcessPoolTest, WaitingRequestsAreServedInOrderAndMayLeave)
{
    ProcessPool pool;
    pool.setSlotCount(1);
    YString pipeFormat = pool.getPipeDirectory() + "/q%i";
    YString master = masterCommand(pipeFormat, "exec sleep 40");
    ProcessPool::Refusal refusal;
    ProcessPool::Lease holder = take(pool, master, pipeFormat, 0, refusal);
    ASSERT_TRUE(holder);

    std::atomic<int> order{0};
    int secondAt = 0, thirdAt = 0;
    auto waiter = [&](int& at) {
        ProcessPool::Refusal own;
        ProcessPool::Lease lease = take(pool, master, pipeFormat, 10000, own);
        at = ++order;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pool.release(lease);
    };
    std::thread second(waiter, std::ref(secondAt));
    while (pool.getStatus().waiting < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread third(waiter, std::ref(thirdAt));
    while (pool.getStatus().waiting < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A client that leaves gives up its place at once.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(take(pool, master, pipeFormat, 10000, refusal, [] { return true; }));
    EXPECT_EQ(ProcessPool::Refusal::CLIENT_GONE, refusal);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(2u, pool.getStatus().waiting);

    pool.release(holder);
    second.join();
    third.join();
    EXPECT_EQ(1, secondAt);
    EXPECT_EQ(2, thirdAt);
    EXPECT_EQ(0u, pool.getStatus().waiting);
}

TEST(ProcessPoolTest, RetiredMastersFinishTheirRequestsWhileNewOnesServe)
{
    ProcessPool pool;
    pool.setSlotCount(1);
    YString pipeFormat = pool.getPipeDirectory() + "/r%i";
    YString master = masterCommand(pipeFormat, "exec sleep 50");
    ProcessPool::Refusal refusal;
    ProcessPool::Lease running = take(pool, master, pipeFormat, 0, refusal);
    ASSERT_TRUE(running);
    std::shared_ptr<ProcessPool::Master> old = running.master;

    pool.retireAll(60000);
    // The request under way keeps its master; a new request gets a new one.
    EXPECT_TRUE(old->process->isRunning());
    ProcessPool::Lease next = take(pool, master, pipeFormat, 0, refusal);
    ASSERT_TRUE(next);
    EXPECT_NE(old, next.master);
    EXPECT_STRNE(old->pipeName, next.pipeName);
    EXPECT_EQ(2u, pool.getStatus().masters);
    // Once its last request is done, the old master ends.
    pool.release(running);
    EXPECT_FALSE(old->process->isRunning());

    // A retired master whose requests outlast the drain time is ended then.
    pool.retireAll(0);
    EXPECT_TRUE(next.master->process->isRunning());
    pool.maintain();
    EXPECT_FALSE(next.master->process->isRunning());
    pool.release(next);
}
