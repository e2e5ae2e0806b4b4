#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(ProcessPoolTest, SlotsAreTakenReusedAndReplaced)
{
    ProcessPool pool;
    pool.setSlotCount(2);
    YString pipe;
    YString pipeFormat = pool.getPipeDirectory() + "/p%i";

    ProcessPool::ProcessRef first = pool.acquire("sleep 3%i", pipeFormat, pipe);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isBusy());
    EXPECT_STREQ(pool.getPipeDirectory() + "/p0", pipe);
    EXPECT_STREQ("sleep 30", first->getCommandLine());

    ProcessPool::ProcessRef second = pool.acquire("sleep 3%i", pipeFormat, pipe);
    ASSERT_TRUE(second);
    EXPECT_STREQ(pool.getPipeDirectory() + "/p1", pipe);

    // Every slot busy: none, and an empty pipe name.
    EXPECT_FALSE(pool.acquire("sleep 3%i", pipeFormat, pipe));
    EXPECT_STREQ("", pipe);
    EXPECT_EQ(2u, pool.count());

    // A released process is reused as it is.
    pool.release(first);
    EXPECT_EQ(first, pool.acquire("sleep 3%i", pipeFormat, pipe));

    // A process killed by hand is replaced in its slot, same command line and pipe.
    pid_t killed = first->getProcessHandle();
    kill(killed, SIGKILL);
    pool.release(first);
    usleep(100000);
    ProcessPool::ProcessRef replacement = pool.acquire("sleep 3%i", pipeFormat, pipe);
    ASSERT_TRUE(replacement);
    EXPECT_NE(first, replacement);
    EXPECT_NE(killed, replacement->getProcessHandle());
    EXPECT_STREQ("sleep 30", replacement->getCommandLine());
    EXPECT_STREQ(pool.getPipeDirectory() + "/p0", pipe);
    EXPECT_EQ(2u, pool.count());

    // killAll empties the pool; holders keep a valid (ended) object.
    pool.killAll();
    EXPECT_EQ(0u, pool.count());
    EXPECT_FALSE(second->isRunning());
    pool.release(second);
}

TEST(ProcessPoolTest, AnotherCommandLineDoesNotTakeAPipeThatIsAlreadyServed)
{
    ProcessPool pool;
    pool.setSlotCount(2);
    YString pipe;
    YString pipeFormat = pool.getPipeDirectory() + "/q%i";
    ProcessPool::ProcessRef a = pool.acquire("sleep 4%i", pipeFormat, pipe);
    ASSERT_TRUE(a);
    pool.release(a);
    // A second host (another php.ini) skips the pipe of slot 0 and takes slot 1.
    ProcessPool::ProcessRef b = pool.acquire("sleep 5%i", pipeFormat, pipe);
    ASSERT_TRUE(b);
    EXPECT_STREQ("sleep 51", b->getCommandLine());
    EXPECT_STREQ(pool.getPipeDirectory() + "/q1", pipe);
}

TEST(ProcessPoolTest, DiscardedProcessIsEndedAndItsSlotGetsANewOne)
{
    ProcessPool pool;
    pool.setSlotCount(1);
    YString pipe;
    YString pipeFormat = pool.getPipeDirectory() + "/d%i";
    ProcessPool::ProcessRef stuck = pool.acquire("sleep 6%i", pipeFormat, pipe);
    ASSERT_TRUE(stuck);
    pid_t stuckPid = stuck->getProcessHandle();
    pool.discard(stuck);
    EXPECT_FALSE(stuck->isRunning());
    EXPECT_FALSE(stuck->isBusy());

    ProcessPool::ProcessRef fresh = pool.acquire("sleep 6%i", pipeFormat, pipe);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->isRunning());
    EXPECT_NE(stuckPid, fresh->getProcessHandle());
    EXPECT_EQ(1u, pool.count());
}
