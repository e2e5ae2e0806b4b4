#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "server/ftp/YFTPServerCFG.h"
#include "server/ftp/YFTPServerWorker.h"
#include "ybase/net/YServerSocket.h"
#include "ybase/thread/YRunable.h"

class CorvaneControl;

// The FTP service with explicit TLS (AUTH TLS): listens on one address and
// hands each control connection to one of a fixed number of workers; when
// every worker is busy the client is told "421 Too many connections". The
// service makes sure its certificate pair "ftp_server" exists under cfg/ssl/
// before it accepts anything.
//
// Owns its listening socket and its workers. Log lines go to the controller
// without an origin.
class YFTPServer : public YRunable {
public:
    YFTPServer() = default;
    ~YFTPServer() override;
    YFTPServer(const YFTPServer&) = delete;
    YFTPServer& operator=(const YFTPServer&) = delete;

    void init(CorvaneControl* control, const YFTPServerCFG& cfg);
    // Stops a running service first, binds the listening socket (backlog 15)
    // and starts the listener thread. Bind failures raise YSocketException.
    void start();
    // Sets the stop flag and wakes the blocked accept; with join waits up to
    // ms for the thread, then closes the listening socket and ends it by force.
    void stop(bool join, unsigned long ms);
    // The port actually bound (the configured one, or the system's pick for 0).
    unsigned getBoundPort() const { return m_boundPort; }
    const YFTPServerCFG& getConfiguration() const { return m_cfg; }

    void run() override;

private:
    void ensureCertificate();
    void acceptConnections();
    void handOver(UniversalSocket& connection, unsigned& cursor);
    // More connections of the client's address than connectionsPerAddress
    // are being served: 421 "Too many connections from your address", a log
    // line (at most one a minute for the same address), and true.
    bool refuseOverAddressLimit(UniversalSocket& connection);
    void stopWorkers();
    void log(const char* text, int level);

    CorvaneControl* m_control = nullptr;  // not owned
    YFTPServerCFG m_cfg;
    YServerSocket m_listenSocket;
    std::vector<std::unique_ptr<YFTPServerWorker>> m_workers;
    YWorkerPool m_sessions;  // the threads the sessions run on
    YString m_lastRefusedPeer;     // of the last logged refusal (listener thread only)
    uint64_t m_lastRefusalLogMs = 0;
    std::atomic<bool> m_stop{false};
    unsigned m_boundPort = 0;
};
