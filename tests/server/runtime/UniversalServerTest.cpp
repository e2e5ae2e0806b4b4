#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/runtime/UniversalServer.h"
#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/net/YSocket.h"
#include "ybase/thread/YSemaphore.h"

namespace {

// A worker that answers each connection with its number after holding it a
// little, and counts connections it was given while it still had one.
class EchoWorker : public UniversalWorker {
public:
    explicit EchoWorker(int number) : m_number(number) {}
    ~EchoWorker() override { stop(true, 1000); }

    void run() override
    {
        while (!m_stop) {
            m_wakeup.wait(0);
            if (m_stop)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::string reply = std::to_string(m_number);
            m_socket.writeln(reply.c_str());
            m_socket.close();
            m_busy = false;
        }
    }
    void start() override { getThread().start(this); }
    bool handleConnection(UniversalServer*, UniversalSocket& socket, SSLContext*) override
    {
        bool idle = false;
        if (!m_busy.compare_exchange_strong(idle, true)) {
            ++refused;
            return false;
        }
        m_socket.attach(socket, 0);
        m_wakeup.signal();
        return true;
    }
    void stop(bool wait, unsigned long timeoutMs) override
    {
        m_stop = true;
        m_wakeup.signal();
        if (wait && !getThread().join(timeoutMs))
            getThread().kill();
        m_busy = false;
    }
    bool isBusy() const override { return m_busy; }

    std::atomic<int> refused{0};

private:
    int m_number;
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_stop{false};
    YSemaphore m_wakeup{0};
    UniversalSocket m_socket;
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
    YString line;
    client.readln(line);
    return std::string(static_cast<const char*>(line));
}

TEST(UniversalServer, SharedPoolServesEveryConnectionOfTwoListeners)
{
    std::vector<std::unique_ptr<EchoWorker>> workers;
    TestListener first;
    TestListener second;
    first.init(loopback());
    second.init(loopback());
    for (int i = 1; i <= 3; ++i) {
        workers.push_back(std::make_unique<EchoWorker>(i));
        workers.back()->start();
        first.addWorker(workers.back().get());
        second.addWorker(workers.back().get());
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
    std::vector<std::unique_ptr<EchoWorker>> workers;
    TestListener listener;
    listener.init(loopback());
    for (int i = 1; i <= 3; ++i) {
        workers.push_back(std::make_unique<EchoWorker>(i));
        workers.back()->start();
        listener.addWorker(workers.back().get());
    }
    listener.start();
    std::string order;
    for (int i = 0; i < 6; ++i) {
        order += request(listener.getBoundPort());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is idle again
    }
    EXPECT_EQ(order, "123123");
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
