#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>

#include "ybase/io/YPipe.h"
#include "ybase/io/YPollSet.h"

TEST(YPollSet, WaitsForPipesWithATimeLimit)
{
    YPipe pipe;
    ASSERT_TRUE(pipe.open());
    YPipe::setNonBlocking(pipe.getReadHandle());
    char byte = 0;
    EXPECT_EQ(YPipe::readSome(pipe.getReadHandle(), &byte, 1), YPipe::WOULD_BLOCK);

    YPollSet set;
    int readSlot = set.add(pipe.getReadHandle(), YPollSet::READABLE);
    int writeSlot = set.add(pipe.getWriteHandle(), YPollSet::WRITABLE);
    // The write end has room at once; the read end has nothing to give.
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_TRUE(set.isReady(writeSlot));
    EXPECT_FALSE(set.isReady(readSlot));

    YPollSet readOnly;
    readSlot = readOnly.add(pipe.getReadHandle(), YPollSet::READABLE);
    EXPECT_EQ(readOnly.wait(30), 0);
    EXPECT_FALSE(readOnly.isReady(readSlot));
    EXPECT_FALSE(YPollSet::hasInput(pipe.getReadHandle()));

    EXPECT_EQ(YPipe::writeSome(pipe.getWriteHandle(), "ab", 2), 2);
    EXPECT_EQ(readOnly.wait(1000), 1);
    EXPECT_TRUE(readOnly.isReady(readSlot));
    EXPECT_TRUE(YPollSet::hasInput(pipe.getReadHandle()));
    char text[4];
    EXPECT_EQ(YPipe::readSome(pipe.getReadHandle(), text, sizeof text), 2);

    // The end of the data wakes a wait too, but is no input.
    pipe.closeWrite();
    EXPECT_EQ(readOnly.wait(1000), 1);
    EXPECT_TRUE(readOnly.isReady(readSlot));
    EXPECT_FALSE(YPollSet::hasInput(pipe.getReadHandle()));
    EXPECT_EQ(YPipe::readSome(pipe.getReadHandle(), text, sizeof text), 0);
    EXPECT_FALSE(readOnly.isReady(-1));
}

TEST(YPipe, WritingToAPipeWithoutReaderFails)
{
    YPipe pipe;
    ASSERT_TRUE(pipe.open());
    YPipe moved(std::move(pipe));
    EXPECT_EQ(pipe.getReadHandle(), -1);
    moved.closeRead();
    // SIGPIPE is ignored by the server; here the test ignores it alike.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(YPipe::writeSome(moved.getWriteHandle(), "x", 1), YPipe::FAILED);
}
