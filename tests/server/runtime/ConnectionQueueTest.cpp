#include <gtest/gtest.h>

#include <vector>

#include "server/runtime/ClientConnection.h"
#include "server/runtime/ConnectionQueue.h"
#include "server/runtime/UniversalWorker.h"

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

}  // namespace
