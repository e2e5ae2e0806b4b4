#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/runtime/ClientConnection.h"
#include "server/runtime/ConnectionInfo.h"
#include "server/runtime/ConnectionSession.h"
#include "server/runtime/ConnectionQueue.h"
#include "server/runtime/ListenerCFG.h"
#include "server/runtime/SSLCertificateLoader.h"
#include "server/runtime/SSLContext.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YServerSocket.h"
#include "ybase/net/YSocketPoller.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"

class UniversalWorker;
class YException;

// A TCP listener with its event loop: binds one address and port and, on its
// own thread, accepts connections and keeps every connection that is not
// being served: new ones, kept-alive ones between requests, and those still
// sending their request head (or their TLS handshake). It reads heads without
// waiting into each connection's receive buffer; a connection whose head is
// complete goes to the connection queue, where the next free worker takes it.
// A worker gives the connection back after its answer. So a worker is busy
// only while it serves a request, and idle or slow clients cost no worker.
//
// Keep-alive idle time ends at keepAliveTimeout with a silent close; a head
// (and handshake) must be complete within receiveTimeout, else a worker
// answers 408 for a head that began (a connection that sent nothing is just
// closed). The listener refers to its workers; it does not own them.
class UniversalServer : public YRunable, public SSLCertificateLoader {
public:
    static constexpr unsigned MAX_WORKERS = 256;
    // The listen backlog at least (the system may cap it lower).
    static constexpr uint32_t MIN_BACKLOG = 511;
    // Bytes of a head the event loop collects before a worker takes over
    // (which then refuses the head as too large).
    static constexpr unsigned long MAX_BUFFERED_HEAD = 80 * 1024;

    UniversalServer();
    ~UniversalServer() override;
    UniversalServer(const UniversalServer&) = delete;
    UniversalServer& operator=(const UniversalServer&) = delete;

    // The event loop (listener thread body).
    void run() override;
    virtual void onStarted() {}
    virtual void onException(const YException& e) {}
    virtual void onMessage(const char* text) {}
    // A text about one client connection (a failed TLS handshake).
    virtual void onConnectionMessage(const char* text, const ConnectionInfo& origin) {}
    virtual void onStopped() {}

    // Clears the worker table and takes the settings.
    void init(const ListenerCFG& cfg);
    // Appends a worker (and gives it this listener's connection queue);
    // ignored when the table already holds MAX_WORKERS.
    void addWorker(UniversalWorker* worker);
    unsigned getWorkerCount() const { return m_workerCount; }
    // Shares one queue among several listeners (before addWorker and start);
    // a listener without one uses its own.
    void setConnectionQueue(ConnectionQueue* queue) { m_queue = queue != nullptr ? queue : &m_ownQueue; }
    ConnectionQueue* getConnectionQueue() const { return m_queue; }
    // A worker (never started) whose serveInline answers small static files
    // on this listener's own thread; nullptr: every request goes to the pool.
    void setInlineWorker(UniversalWorker* worker) { m_inlineWorker = worker; }
    // Lets connections leave HTTP/1 for a session the opener makes (nullptr:
    // every connection speaks HTTP/1). Before start.
    void setSessionOpener(SessionOpener* opener) { m_sessionOpener = opener; }
    // The inline worker when it may serve on this listener's thread now (for
    // the sessions this loop drives), else nullptr. Listener thread only.
    UniversalWorker* getReadyInlineWorker() const { return m_inlineReady ? m_inlineWorker : nullptr; }
    const ListenerCFG& getListenerCFG() const { return m_cfg; }
    const ConnectionInfo& getConnectionInfo() const { return m_origin; }
    // Binds, listens and starts the listener thread; nothing when it runs.
    // Bind or listen failures raise YSocketException.
    void start();
    // Ends the listener thread and closes the connections it keeps; with wait
    // joins for at most timeoutMs, else closes the listening socket and ends
    // the thread by force. Nothing when it does not run.
    void stop(bool wait, unsigned long timeoutMs);
    bool isActive();
    // The port actually bound (differs from the configured one for port 0).
    uint32_t getBoundPort() const { return m_boundPort; }

    // A worker is done with a kept-alive connection: it waits for its next
    // request here again. Closed at once when the listener does not run.
    // Any thread.
    void resumeConnection(ClientConnection* connection);
    // Closes a connection for good (sending the TLS close notification) and
    // deletes it.
    static void closeConnection(ClientConnection* connection);
    // Connections the event loop keeps right now (waiting for a head or idle).
    unsigned long getWaitingConnectionCount() const { return m_waitingCount.load(); }

protected:
    ListenerCFG m_cfg;
    // An immutable copy of m_cfg that every accepted connection shares.
    std::shared_ptr<const ListenerCFG> m_sharedCFG = std::make_shared<const ListenerCFG>();
    ConnectionInfo m_origin;
    SSLContext m_tls;  // the listener's default context (HTTPS only)

private:
    void closeListeningSocket();
    void acceptConnections();
    // accept failed for lack of descriptors: reports the episode once and
    // closes the connections waiting in the backlog.
    void onDescriptorsExhausted(const YSocketException& e);
    void admit(ClientConnection* connection);
    // Collects the changes of the files before the round's connections are
    // read, when the change queue was reported (see the .cpp).
    void collectChangesFirst(YSocketPoller::Event* events, int count);
    void onEvent(ClientConnection* connection);
    void onReadable(ClientConnection* connection);
    void readHead(ClientConnection* connection);
    void waitFor(ClientConnection* connection, unsigned events);
    void handToWorker(ClientConnection* connection);
    // A complete head: answered here when the inline worker can, else queued.
    void serve(ClientConnection* connection);
    void drainResumed();
    // Hands the connection to a session of the opener, which the loop then
    // drives (runSession) until it ends.
    void openSession(ClientConnection* connection);
    void runSession(ClientConnection* connection);
    void awaitCertificate(ClientConnection* connection);
    void retryAwaitingCertificates();
    void serveDeferred();
    void welcomeBack(ClientConnection* connection);
    void expireDeadlines(uint64_t now);
    int nextTimeout(uint64_t now) const;
    void startWaiting(ClientConnection* connection, ClientConnection::State state, uint64_t now);
    void drop(ClientConnection* connection);
    void closeAll();

    YServerSocket m_listenSocket;
    YSocketPoller m_poller;
    std::atomic<bool> m_stop{false};
    UniversalWorker* m_workers[MAX_WORKERS] = {};
    unsigned m_workerCount = 0;
    uint32_t m_boundPort = 0;
    ConnectionQueue m_ownQueue;
    ConnectionQueue* m_queue = &m_ownQueue;
    UniversalWorker* m_inlineWorker = nullptr;
    // The inline worker's change queue while this loop watches it, else -1.
    int m_changeHandle = -1;
    SessionOpener* m_sessionOpener = nullptr;
    static constexpr unsigned MAX_SERVE_DEPTH = 4;
    unsigned m_serveDepth = 0;  // answers being written on this loop's stack
    // Connections with a whole head, to be served after this round of events.
    std::vector<ClientConnection*> m_servedLater;
    bool m_inlineReady = false;

    ConnectionList m_waitingHead;  // deadline: receive timeout
    ConnectionList m_waitingIdle;  // deadline: keep-alive timeout
    ConnectionList m_sessionsWorking;  // sessions whose streams are all with workers: no deadline
    std::atomic<unsigned long> m_waitingCount{0};
    // The idle connections this loop last added to the process-wide figure.
    int64_t m_idleReported = 0;
    // Updates the waiting count after a change of the waiting lists.
    void countWaiting();
    uint64_t m_acceptPausedUntil = 0;

    // Connections that workers gave back, taken in by the loop.
    YCriticalSection m_resumeLock;
    std::vector<ClientConnection*> m_resumed;
    // Handshakes that wait for a certificate being made off this loop; they
    // are tried again whenever a certificate job ends.
    std::vector<ClientConnection*> m_awaitingCertificate;
    std::atomic<bool> m_certificatesChanged{false};
    bool m_loopRunning = false;  // guarded by m_resumeLock
};
