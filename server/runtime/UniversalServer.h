#pragma once

#include <atomic>
#include <cstdint>

#include "server/runtime/ConnectionInfo.h"
#include "server/runtime/ListenerCFG.h"
#include "server/runtime/SSLCertificateLoader.h"
#include "server/runtime/SSLContext.h"
#include "ybase/net/YServerSocket.h"
#include "ybase/thread/YRunable.h"

class UniversalWorker;
class YException;

// A TCP listener: binds one address and port, accepts connections on its own
// thread and hands each to an idle worker of a fixed pool, round-robin. While
// every worker is busy the accepted connection waits and the pool is searched
// again every 50 ms. The listener refers to its workers; it does not own them.
class UniversalServer : public YRunable, public SSLCertificateLoader {
public:
    static constexpr unsigned MAX_WORKERS = 256;

    UniversalServer();
    ~UniversalServer() override;
    UniversalServer(const UniversalServer&) = delete;
    UniversalServer& operator=(const UniversalServer&) = delete;

    // The accept loop (listener thread body).
    void run() override;
    virtual void onStarted() {}
    virtual void onException(const YException& e) {}
    virtual void onMessage(const char* text) {}
    virtual void onStopped() {}

    // Clears the worker table and takes the settings.
    void init(const ListenerCFG& cfg);
    // Appends a worker; ignored when the table already holds MAX_WORKERS.
    void addWorker(UniversalWorker* worker);
    unsigned getWorkerCount() const { return m_workerCount; }
    const ListenerCFG& getListenerCFG() const { return m_cfg; }
    const ConnectionInfo& getConnectionInfo() const { return m_origin; }
    // Binds, listens and starts the listener thread; nothing when it runs.
    // Bind or listen failures raise YSocketException.
    void start();
    // Ends the listener thread: wakes the blocked accept with a connection to
    // itself; with wait joins for at most timeoutMs, else closes the listening
    // socket and ends the thread by force. Nothing when it does not run.
    void stop(bool wait, unsigned long timeoutMs);
    bool isActive();
    // The port actually bound (differs from the configured one for port 0).
    uint32_t getBoundPort() const { return m_boundPort; }

protected:
    ListenerCFG m_cfg;
    ConnectionInfo m_origin;
    SSLContext m_tls;  // the listener's default context (HTTPS only)

private:
    // Offers the connection to the workers from the cursor on, until one takes
    // it or the listener stops; false when it was not handed over.
    bool handOver(class UniversalSocket& connection, unsigned& cursor);
    void wakeAccept();
    void closeListeningSocket();

    YServerSocket m_listenSocket;
    std::atomic<bool> m_stop{false};
    UniversalWorker* m_workers[MAX_WORKERS] = {};
    unsigned m_workerCount = 0;
    uint32_t m_boundPort = 0;
};
