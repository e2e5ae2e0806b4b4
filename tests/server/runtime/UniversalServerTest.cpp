#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/runtime/UniversalServer.h"
#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "tests/server/runtime/QueueWorker.h"
#include "ybase/net/YSocket.h"
#include "ybase/thread/YSemaphore.h"

namespace {

// A worker that answers each connection with its number after holding it a
// little, and closes it.
class EchoWorker : public QueueWorker {
public:
    explicit EchoWorker(int number) : m_number(number) {}

protected:
    void serve(ClientConnection* connection) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string reply = std::to_string(m_number);
        connection->socket.writeln(reply.c_str());
        UniversalServer::closeConnection(connection);
    }

private:
    int m_number;
};

// A worker that holds its connection until released, then answers with the
// host text of the listener settings the connection carries.
class HoldingWorker : public QueueWorker {
public:
    YSemaphore taken{0};
    YSemaphore release{0};

protected:
    void serve(ClientConnection* connection) override
    {
        taken.signal();
        release.wait(10000);
        connection->socket.writeln(connection->listenerCFG->host);
        UniversalServer::closeConnection(connection);
    }
};

class TestListener : public UniversalServer {
public:
    ~TestListener() override { stop(true, 1000); }
    bool provideCertificate(SSLContext&, const char*) override { return false; }
    bool getKeyPassword(const char*, YString&) override { return false; }
    SSLContext* getContextForHost(const char*, SSLCertificateLoader*) override { return nullptr; }
    void onStopped() override { stopped = true; }
    std::atomic<bool> stopped{false};
};

ListenerCFG loopback()
{
    ListenerCFG cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    return cfg;
}

std::string request(uint32_t port)
{
    YSocket client("127.0.0.1", static_cast<int>(port), true);
    client.connect();
    client.setRecvTimeout(10000);
    client.write("GET / HTTP/1.0\r\n\r\n");
    YString line;
    client.readln(line);
    return std::string(static_cast<const char*>(line));
}

TEST(UniversalServer, SharedPoolServesEveryConnectionOfTwoListeners)
{
    // The workers end first: they take from the queue the listeners share.
    ConnectionQueue queue;
    TestListener first;
    TestListener second;
    std::vector<std::unique_ptr<EchoWorker>> workers;
    first.init(loopback());
    second.init(loopback());
    first.setConnectionQueue(&queue);
    second.setConnectionQueue(&queue);
    for (int i = 1; i <= 3; ++i) {
        workers.push_back(std::make_unique<EchoWorker>(i));
        first.addWorker(workers.back().get());
        second.addWorker(workers.back().get());
        workers.back()->start();
    }
    first.start();
    second.start();

    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 60; ++i)
        clients.emplace_back([&, i] {
            const std::string reply = request((i % 2 ? first : second).getBoundPort());
            if (reply == "1" || reply == "2" || reply == "3")
                ++answered;
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(answered, 60);

    first.stop(true, 1000);
    second.stop(true, 1000);
    EXPECT_TRUE(first.stopped);
    EXPECT_FALSE(first.isActive());
}

TEST(UniversalServer, ConsecutiveConnectionsGoToTheWorkersInTurn)
{
    TestListener listener;
    std::vector<std::unique_ptr<EchoWorker>> workers;
    listener.init(loopback());
    for (int i = 1; i <= 3; ++i) {
        workers.push_back(std::make_unique<EchoWorker>(i));
        listener.addWorker(workers.back().get());
        workers.back()->start();
    }
    listener.start();
    std::string order;
    for (int i = 0; i < 6; ++i) {
        // Every worker is idle before each connection, the first included: a
        // connection that arrives before any worker asks for work waits in the
        // queue, and the worker that takes it from there leaves the turn as it was.
        for (int wait = 0; wait < 500 && listener.getConnectionQueue()->getIdleWorkerCount() < 3; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        order += request(listener.getBoundPort());
    }
    // The idle worker that waited longest takes the next connection.
    std::string firstRound = order.substr(0, 3);
    std::string sorted = firstRound;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "123");
    EXPECT_EQ(order.substr(3), firstRound);
}

TEST(UniversalServer, WorkerTableHoldsAtMost256AndAnIdleListenerStopsQuietly)
{
    TestListener listener;
    listener.init(loopback());
    EchoWorker worker(1);
    for (int i = 0; i < 300; ++i)
        listener.addWorker(&worker);
    EXPECT_EQ(listener.getWorkerCount(), 256u);
    listener.stop(true, 100);  // never started
    EXPECT_FALSE(listener.stopped);
    listener.init(loopback());
    EXPECT_EQ(listener.getWorkerCount(), 0u);
}

} // namespace

TEST(UniversalServer, ConnectionKeepsTheSettingsItWasAcceptedWithWhenTheListenerIsSetUpAgain)
{
    // A restart stops the listener and initialises it anew while a worker
    // still serves one of its connections.
    TestListener listener;
    HoldingWorker worker;
    ListenerCFG before = loopback();
    listener.init(before);
    listener.addWorker(&worker);
    worker.start();
    listener.start();
    const uint32_t port = listener.getBoundPort();

    std::string answer;
    std::thread client([&] { answer = request(port); });
    ASSERT_TRUE(worker.taken.wait(10000));
    listener.stop(true, 1000);
    ListenerCFG after = loopback();
    after.host = "localhost";
    listener.init(after);
    worker.release.signal();
    client.join();
    EXPECT_EQ(answer, "127.0.0.1");
}
