#include <gtest/gtest.h>

#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/runtime/UniversalServer.h"
#include "tests/server/runtime/QueueWorker.h"
#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/net/YSocket.h"
#include "ybase/thread/YSemaphore.h"

namespace {

// Notes whether small writes on each connection leave at once
// (TCP_NODELAY) and closes it.
class OptionProbe : public QueueWorker {
public:
    std::atomic<int> noDelay{-1};
    std::atomic<long> receiveTimeoutMs{-1};
    YSemaphore handed{0};

protected:
    void serve(ClientConnection* connection) override
    {
        int value = -1;
        socklen_t length = sizeof value;
        const int handle = connection->socket.getHandle();
        if (getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0)
            noDelay = value;
        timeval timeout{};
        length = sizeof timeout;
        if (getsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) == 0)
            receiveTimeoutMs = static_cast<long>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
        UniversalServer::closeConnection(connection);
        handed.signal();
    }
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
    ProbeListener listener;
    OptionProbe probe;
    ListenerCFG cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.receiveTimeout = 7000;
    listener.init(cfg);
    listener.addWorker(&probe);
    probe.start();
    listener.start();
    YSocket client("127.0.0.1", static_cast<int>(listener.getBoundPort()), true);
    client.connect();
    client.write("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(probe.handed.wait(10000));
    EXPECT_NE(probe.noDelay.load(), 0);
    EXPECT_NE(probe.noDelay.load(), -1);
    // Set once on the listening socket, inherited by every accepted one.
    EXPECT_EQ(probe.receiveTimeoutMs.load(), 7000);
    listener.stop(true, 1000);
}

}  // namespace
