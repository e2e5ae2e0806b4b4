#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "server/runtime/ClientConnection.h"
#include "server/runtime/ConnectionQueue.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/system/YSystem.h"

namespace {

// Records what the queue hands it; never runs a thread.
class RecordingWorker : public UniversalWorker {
public:
    void run() override {}
    void start() override {}
    bool handleConnection(ClientConnection* connection) override
    {
        handed.push_back(connection);
        return true;
    }
    void stop(bool, unsigned long) override {}
    bool isBusy() const override { return false; }

    std::vector<ClientConnection*> handed;
};

TEST(ConnectionQueue, WaitingConnectionsAreServedFirstComeFirstServed)
{
    ConnectionQueue queue;
    RecordingWorker worker;
    queue.addWorker(&worker);
    ClientConnection first(nullptr), second(nullptr), third(nullptr);
    queue.push(&first);  // nobody idle yet: they wait
    queue.push(&second);
    queue.push(&third);
    EXPECT_EQ(queue.getWaitingCount(), 3u);
    EXPECT_EQ(queue.next(&worker), &first);
    EXPECT_EQ(queue.next(&worker), &second);
    EXPECT_EQ(queue.next(&worker), &third);
    // Now idle: the next ready connection is handed over at once.
    EXPECT_EQ(queue.next(&worker), nullptr);
    ClientConnection fourth(nullptr);
    queue.push(&fourth);
    ASSERT_EQ(worker.handed.size(), 1u);
    EXPECT_EQ(worker.handed[0], &fourth);
    EXPECT_EQ(queue.getWaitingCount(), 0u);
}

TEST(ConnectionQueue, IdleWorkersTakeTurnsAndAWithdrawnOneGetsNothing)
{
    ConnectionQueue queue;
    RecordingWorker a, b;
    queue.addWorker(&a);
    queue.addWorker(&b);
    EXPECT_EQ(queue.next(&b), nullptr);
    EXPECT_EQ(queue.next(&a), nullptr);
    ClientConnection one(nullptr), two(nullptr), three(nullptr);
    queue.push(&one);
    queue.push(&two);
    EXPECT_EQ(a.handed, std::vector<ClientConnection*>{&one});
    EXPECT_EQ(b.handed, std::vector<ClientConnection*>{&two});
    EXPECT_EQ(queue.next(&a), nullptr);
    queue.withdraw(&a);
    queue.push(&three);
    EXPECT_EQ(a.handed.size(), 1u);
    EXPECT_EQ(queue.getWaitingCount(), 1u);
}

TEST(ConnectionQueue, ScriptsLeaveOneWorkerAndParkedConnectionsComeNext)
{
    ConnectionQueue queue;
    RecordingWorker a, b;
    queue.addWorker(&a);
    queue.addWorker(&b);
    ASSERT_TRUE(queue.enterScript());
    EXPECT_FALSE(queue.enterScript());  // the second worker stays for the rest
    ClientConnection parked(nullptr), later(nullptr);
    queue.park(&parked);
    queue.push(&later);
    EXPECT_EQ(queue.getWaitingCount(), 1u);
    queue.leaveScript();
    // The parked request goes before the one that arrived after it.
    EXPECT_EQ(queue.next(&a), &parked);
    EXPECT_EQ(queue.next(&a), &later);

    ConnectionQueue single;
    RecordingWorker only;
    single.addWorker(&only);
    EXPECT_TRUE(single.enterScript());  // a pool of one keeps no worker back
    single.leaveScript();
}

TEST(ConnectionQueue, ScriptsOfAProcessPoolParkOnceEveryProcessIsTaken)
{
    ConnectionQueue queue;
    RecordingWorker workers[4];
    for (auto& worker : workers) queue.addWorker(&worker);
    // Two processes: the third script of the pool parks though slots are free.
    ASSERT_TRUE(queue.enterScript(2));
    ASSERT_TRUE(queue.enterScript(2));
    EXPECT_FALSE(queue.enterScript(2));
    EXPECT_TRUE(queue.enterScript());  // a script of another kind still runs
    ClientConnection parked(nullptr);
    queue.park(&parked, 2);
    EXPECT_EQ(queue.getWaitingCount(), 0u);
    queue.leaveScript(2);
    // Handed to a worker that was idle, or waiting for the next to ask.
    size_t handed = queue.getWaitingCount();
    for (auto& worker : workers) handed += worker.handed.size();
    EXPECT_EQ(handed, 1u);
    EXPECT_TRUE(queue.enterScript(2));
}

TEST(ConnectionQueue, ParkedConnectionsComeOutMarkedWhenTheirWaitRunsOut)
{
    ConnectionQueue queue;
    RecordingWorker worker;
    queue.addWorker(&worker);
    ASSERT_TRUE(queue.enterScript(1));
    ClientConnection unlimited(nullptr), soon(nullptr), later(nullptr);
    // Far enough ahead that the queue's own timer stays out of the way.
    const uint64_t base = YSystem::getMonotonicMs() + 600000;
    soon.scriptWaitDeadline = base + 1000;
    later.scriptWaitDeadline = base + 2000;
    queue.park(&unlimited, 1);
    queue.park(&later, 1);
    queue.park(&soon, 1);
    EXPECT_EQ(queue.expireParked(base + 999), base + 1000);
    EXPECT_EQ(queue.getWaitingCount(), 0u);
    // Only the one whose deadline passed comes out, marked, and the next
    // deadline is the later one's.
    EXPECT_EQ(queue.expireParked(base + 1000), base + 2000);
    EXPECT_EQ(queue.next(&worker), &soon);
    EXPECT_TRUE(soon.scriptWaitOver);
    EXPECT_FALSE(later.scriptWaitOver);
    EXPECT_EQ(queue.expireParked(base + 5000), 0u);
    EXPECT_EQ(queue.next(&worker), &later);
    // A parked connection without a deadline waits for a slot, however long.
    EXPECT_EQ(queue.next(&worker), nullptr);
    queue.leaveScript(1);
    EXPECT_EQ(worker.handed, std::vector<ClientConnection*>{&unlimited});
    EXPECT_FALSE(unlimited.scriptWaitOver);
}

TEST(ConnectionQueue, TimerHandsOutAParkedConnectionAtItsDeadline)
{
    ConnectionQueue queue;
    RecordingWorker worker;
    queue.addWorker(&worker);
    ASSERT_TRUE(queue.enterScript(1));
    ClientConnection parked(nullptr);
    parked.scriptWaitDeadline = YSystem::getMonotonicMs() + 50;
    queue.park(&parked, 1);
    for (int i = 0; i < 500 && queue.getWaitingCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(queue.next(&worker), &parked);
    EXPECT_TRUE(parked.scriptWaitOver);
    queue.leaveScript(1);
}

}  // namespace
