#include <gtest/gtest.h>

#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/runtime/UniversalServer.h"
#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/net/YSocket.h"
#include "ybase/thread/YSemaphore.h"

namespace {

// Takes each connection on the listener's thread, notes whether small writes
// on it leave at once (TCP_NODELAY) and closes it.
class OptionProbe : public UniversalWorker {
public:
    void run() override {}
    void start() override {}
    bool handleConnection(UniversalServer*, UniversalSocket& socket, SSLContext*) override
    {
        int value = -1;
        socklen_t length = sizeof value;
        if (getsockopt(socket.getHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0)
            noDelay = value;
        m_socket.attach(socket, 0);
        m_socket.close();
        handed.signal();
        return true;
    }
    void stop(bool, unsigned long) override {}
    bool isBusy() const override { return false; }

    std::atomic<int> noDelay{-1};
    YSemaphore handed{0};

private:
    UniversalSocket m_socket;
};

class ProbeListener : public UniversalServer {
public:
    ~ProbeListener() override { stop(true, 1000); }
    bool provideCertificate(SSLContext&, const char*) override { return false; }
    bool getKeyPassword(const char*, YString&) override { return false; }
    SSLContext* getContextForHost(const char*, SSLCertificateLoader*) override { return nullptr; }
};

// A reply written in two pieces (a head, then the end of a chunked body) must
// not wait for the client's delayed acknowledgement of the first.
TEST(UniversalServer, AcceptedConnectionsSendSmallWritesAtOnce)
{
    OptionProbe probe;
    ProbeListener listener;
    ListenerCFG cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    listener.init(cfg);
    listener.addWorker(&probe);
    listener.start();
    YSocket client("127.0.0.1", static_cast<int>(listener.getBoundPort()), true);
    client.connect();
    ASSERT_TRUE(probe.handed.wait(10000));
    EXPECT_NE(probe.noDelay.load(), 0);
    EXPECT_NE(probe.noDelay.load(), -1);
    listener.stop(true, 1000);
}

}  // namespace
