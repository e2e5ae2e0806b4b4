#include "server/runtime/UniversalServer.h"

#include "server/runtime/Metrics.h"

#include <sys/resource.h>

#include "server/runtime/SSLCertificateJobs.h"
#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YDescriptorReserve.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YNumberString.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

// A pause of the accepting after a failed accept, so that a persistent
// failure (no descriptors left) does not spin the event loop.
const uint64_t FAILED_ACCEPT_PAUSE_MS = 100;
// Connections taken from the listening socket in one go, before the loop
// looks at the others again.
const int ACCEPT_BATCH = 64;
const int EVENT_BATCH = 128;

// The host to bind or connect to: every address for "all".
YString bindHostOf(const ListenerCFG& cfg)
{
    return YSocketUtils::bindHostOf(cfg.host);
}

} // namespace

UniversalServer::UniversalServer() = default;

UniversalServer::~UniversalServer()
{
    stop(true, 1000);
}

void UniversalServer::init(const ListenerCFG& cfg)
{
    m_workerCount = 0;
    m_cfg = cfg;
    m_sharedCFG = std::make_shared<const ListenerCFG>(cfg);
}

void UniversalServer::addWorker(UniversalWorker* worker)
{
    if (m_workerCount < MAX_WORKERS) {
        m_workers[m_workerCount++] = worker;
        m_queue->addWorker(worker);
        worker->setConnectionQueue(m_queue);
    }
}

bool UniversalServer::isActive()
{
    return YRunable::isActive();
}

void UniversalServer::start()
{
    if (isActive())
        return;
    const YString host = bindHostOf(m_cfg);
    m_listenSocket.init(host, static_cast<int>(m_cfg.port), !YSocketUtils::isIPv6Literal(host));
    // A short backlog makes a burst of clients overflow the queue and see
    // resets; the system caps the value at its own maximum.
    m_listenSocket.setBacklog(static_cast<int>(m_cfg.backlog > MIN_BACKLOG ? m_cfg.backlog : MIN_BACKLOG));
    try {
        m_listenSocket.bind();
    } catch (...) {
        m_listenSocket.close();
        throw;
    }
    // Accepted connections inherit the option: a reply written in two pieces
    // (a head, then the end of a chunked body) must not wait for the client's
    // delayed acknowledgement of the first.
    m_listenSocket.setNoDelay(true);
    // So do the buffer sizes and the receive timeout: set once here instead
    // of three system calls per connection.
    m_listenSocket.setSendBufSize(m_cfg.sendBufferSize);
    m_listenSocket.setRecvBufSize(m_cfg.receiveBufferSize);
    m_listenSocket.setRecvTimeout(m_cfg.receiveTimeout);
    m_listenSocket.setNonBlocking(true);
    m_boundPort = static_cast<uint32_t>(m_listenSocket.getPort());
    // The listener's own certificate is loaded here, on the starting thread,
    // so that a pass phrase for its key is asked while the server starts.
    m_origin.reset();
    m_origin.text = m_cfg.host;
    m_origin.port = m_cfg.port;
    m_tls.setLoader(this);
    if (m_cfg.https) {
        try {
            m_tls.create();
            provideCertificate(m_tls, "");
        } catch (const YException& e) {
            onException(e);
        }
    }
    m_stop = false;
    getThread().start(this);
    getThread().setPriority(YThread::PRIORITY_TIME_CRITICAL);
}

void UniversalServer::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive())
        return;
    m_stop = true;
    m_poller.wake();
    if (wait && !getThread().join(timeoutMs)) {
        closeListeningSocket();
        getThread().kill();
    }
}

void UniversalServer::closeListeningSocket()
{
    m_listenSocket.setShutdownMode(2);
    m_listenSocket.close();
}

void UniversalServer::run()
{
    m_origin.reset();
    m_origin.text = m_cfg.host;
    m_origin.port = m_cfg.port;
    m_stop = false;

    {
        YMutexLocker locked(m_resumeLock);
        m_loopRunning = true;
    }
    m_acceptPausedUntil = 0;
    m_inlineReady = m_inlineWorker != nullptr && m_inlineWorker->prepareInline();
    m_changeHandle = m_inlineReady ? m_inlineWorker->changeNoticeHandle() : -1;
    if (m_changeHandle >= 0 && !m_poller.add(m_changeHandle, YSocketPoller::READABLE, &m_changeHandle))
        m_changeHandle = -1;
    m_poller.add(m_listenSocket.getHandle(), YSocketPoller::READABLE, &m_listenSocket);
    // Called on the certificate jobs' thread (under its lock, so never after
    // the removal below): only a flag and a wake-up.
    SSLCertificateJobs::addWakeUp(this, [this] {
        m_certificatesChanged = true;
        m_poller.wake();
    });
    onStarted();
    try {
        YSocketPoller::Event events[EVENT_BATCH];
        while (!m_stop) {
            const int count = m_poller.wait(events, EVENT_BATCH, nextTimeout(YSystem::getMonotonicMs()));
            if (m_changeHandle >= 0)
                collectChangesFirst(events, count);
            for (int i = 0; i < count && !m_stop; ++i) {
                if (events[i].data == &m_listenSocket)
                    acceptConnections();
                else if (events[i].data != &m_changeHandle)
                    onEvent(static_cast<ClientConnection*>(events[i].data));
            }
            if (m_stop)
                break;
            serveDeferred();
            drainResumed();
            retryAwaitingCertificates();
            const uint64_t now = YSystem::getMonotonicMs();
            expireDeadlines(now);
            if (m_acceptPausedUntil != 0 && now >= m_acceptPausedUntil) {
                m_acceptPausedUntil = 0;
                m_poller.rearm(m_listenSocket.getHandle(), YSocketPoller::READABLE, &m_listenSocket);
            }
        }
    } catch (const YException& e) {
        onException(e);
    }

    SSLCertificateJobs::removeWakeUp(this);
    if (m_changeHandle >= 0)
        m_poller.remove(m_changeHandle);
    m_changeHandle = -1;
    try {
        closeAll();
        m_tls.free();
        closeListeningSocket();
    } catch (const YException& e) {
        onException(e);
    }
    onStopped();
}

// Why a request read in this round needs no look at the change queue: the
// system queues a change notification within the file-system call that makes
// the change, and the queue's descriptor turns ready (joins the poller's ready
// list) right then, before that call returns. A client that changed a file and
// then sent its request made its connection ready after that, so one wait
// reports both, and the changes are collected here before any connection of
// the round is read. When the queue is not reported, it was empty when the
// wait returned: every change finished before then has been collected (by
// this loop, another one or a worker; the cache collects under its lock). A
// full round may have left the queue's report for the next one: the queue is
// read anyway then. Bytes that the round did not report (a head read right
// after an answer, a new connection's first bytes, a handshake's end) may
// have been sent after the wait returned: those connections are not marked,
// and their requests look at the queue themselves, as workers always do.
void UniversalServer::collectChangesFirst(YSocketPoller::Event* events, int count)
{
    bool reported = false;
    for (int i = 0; i < count; ++i)
        reported = reported || events[i].data == &m_changeHandle;
    if (!reported && count < EVENT_BATCH - 1)
        return;
    m_inlineWorker->collectChanges();
    // Reported once per arming: armed again only now that the queue was read,
    // so a notification queued meanwhile is reported by the next wait.
    if (reported)
        m_poller.rearm(m_changeHandle, YSocketPoller::READABLE, &m_changeHandle);
}

void UniversalServer::acceptConnections()
{
    for (int i = 0; i < ACCEPT_BATCH && !m_stop; ++i) {
        auto* connection = new ClientConnection(this, m_sharedCFG);
        bool accepted = false;
        try {
            accepted = m_listenSocket.accept(connection->socket);
        } catch (const YSocketException& e) {
            delete connection;
            if (YDescriptorReserve::isExhaustion(e.getSysErrCode()))
                onDescriptorsExhausted(e);
            m_acceptPausedUntil = YSystem::getMonotonicMs() + FAILED_ACCEPT_PAUSE_MS;
            return;
        }
        if (!accepted) {
            delete connection;
            break;
        }
        if (YDescriptorReserve::noteRecovered())
            onMessage("File descriptors are available again: connections are accepted");
        try {
            admit(connection);
        } catch (const YException& e) {
            onMessage(e.describe());
            drop(connection);
        }
    }
    m_poller.rearm(m_listenSocket.getHandle(), YSocketPoller::READABLE, &m_listenSocket);
}

void UniversalServer::onDescriptorsExhausted(const YSocketException& e)
{
    if (YDescriptorReserve::noteExhausted()) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        onException(YException(
            YFormattedString("Out of file descriptors (%s; open file limit %llu): new connections are closed at "
                             "once until descriptors are free again; raise the limit (ulimit -n)",
                             static_cast<const char*>(e.getUserMessage()),
                             static_cast<unsigned long long>(limit.rlim_cur)),
            -1));
    }
    // Waiting clients are told at once rather than left in the backlog: a
    // descriptor of the reserve takes each one off the listening socket to
    // close it.
    YDescriptorReserveUse reserve;
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
        YSocket dropped;
        try {
            if (!m_listenSocket.accept(dropped))
                break;
        } catch (const YSocketException&) {
            break;
        }
        dropped.close();
    }
}

void UniversalServer::admit(ClientConnection* connection)
{
    UniversalSocket& socket = connection->socket;
    // Buffer sizes and the receive timeout came along from the listening socket.
    socket.noteRecvTimeout(m_cfg.receiveTimeout);
    connection->peerAddress = socket.getIpAddressStr();
    connection->peerPort = YNumberString(socket.getPort(), "%i");
    // Log lines about the connection name the client: an IPv4 peer goes into
    // the origin's address field (the listener's host and port stay as its
    // text); an IPv6 peer is logged by the listener's text.
    ConnectionInfo origin = m_origin;
    origin.address = socket.isIPV6() ? 0 : static_cast<uint32_t>(socket.getIpAddress());
    socket.setConnectionInfo(origin);
    const uint64_t now = YSystem::getMonotonicMs();
    if (m_cfg.https) {
        socket.setupServerTls(m_tls);
        socket.setWaiting(true);
        startWaiting(connection, ClientConnection::State::HANDSHAKE, now);
    } else {
        startWaiting(connection, ClientConnection::State::HEAD, now);
    }
    // The client usually sends at once: what is there already is read now.
    connection->changesCollected = false;
    onReadable(connection);
}

void UniversalServer::onEvent(ClientConnection* connection)
{
    connection->armed = connection->everyArrival;
    // A handshake that ends here may be followed by request bytes sent after
    // this round's wait returned.
    connection->changesCollected = m_changeHandle >= 0 && connection->state != ClientConnection::State::HANDSHAKE;
    if (connection->session != nullptr) {
        runSession(connection);
        return;
    }
    onReadable(connection);
}

void UniversalServer::onReadable(ClientConnection* connection)
{
    if (connection->state == ClientConnection::State::HANDSHAKE) {
        UniversalSocket& socket = connection->socket;
        switch (socket.continueHandshake()) {
        case UniversalSocket::Progress::DONE:
            connection->state = ClientConnection::State::HEAD;
            break;
        case UniversalSocket::Progress::WANT_READ:
            waitFor(connection, YSocketPoller::READABLE);
            return;
        case UniversalSocket::Progress::WANT_WRITE:
            waitFor(connection, YSocketPoller::WRITABLE);
            return;
        case UniversalSocket::Progress::WANT_CERTIFICATE:
            awaitCertificate(connection);
            return;
        case UniversalSocket::Progress::FAILED: {
            const YString& reason = socket.getErrorText();
            if (reason.startsWith("Cannot accept SSL connection."))
                onConnectionMessage(reason, socket.getConnectionInfo());
            else
                onConnectionMessage(YFormattedString("Client cannot open SSL connection. %s",
                                                     static_cast<const char*>(reason)),
                                    socket.getConnectionInfo());
            drop(connection);
            return;
        }
        }
    }
    readHead(connection);
}

void UniversalServer::readHead(ClientConnection* connection)
{
    UniversalSocket& socket = connection->socket;
    const int received = socket.receiveAvailable(MAX_BUFFERED_HEAD);
    if (received == 0) {
        // The peer closed: with nothing sent there is nobody to answer; the
        // rest of a head is the worker's to judge (as if the head ended).
        if (socket.getBufferedCount() == 0)
            drop(connection);
        else
            handToWorker(connection);
        return;
    }
    // Bytes and the peer's close can come with one edge-triggered wake-up:
    // behind an unfinished head (empty lines alone included) look once more,
    // or the close would go unnoticed until the head's time limit.
    if (received > 0 && !socket.hasCompleteHead() && socket.receiveAvailable(MAX_BUFFERED_HEAD) == 0) {
        handToWorker(connection);
        return;
    }
    if (m_sessionOpener != nullptr && connection->requestsServed == 0 && socket.getBufferedCount() > 0) {
        switch (m_sessionOpener->inspect(*connection)) {
        case SessionOpener::Verdict::SESSION:
            openSession(connection);
            return;
        case SessionOpener::Verdict::UNDECIDED:
            waitFor(connection, YSocketPoller::READABLE);
            return;
        case SessionOpener::Verdict::HTTP1:
            break;
        }
    }
    if (socket.getBufferedCount() > 0 && connection->state == ClientConnection::State::IDLE)
        startWaiting(connection, ClientConnection::State::HEAD, YSystem::getMonotonicMs());
    if (socket.hasCompleteHead()) {
        serve(connection);
        return;
    }
    if (socket.getBufferedCount() >= MAX_BUFFERED_HEAD) {
        handToWorker(connection);
        return;
    }
    waitFor(connection, YSocketPoller::READABLE);
}

void UniversalServer::waitFor(ClientConnection* connection, unsigned events)
{
    const int handle = connection->socket.getHandle();
    // A plain connection waiting for bytes is registered once for every
    // arrival: it needs no re-arming after each request answered here.
    if (connection->everyArrival && connection->registered)
        return;
    if (!connection->registered && !connection->socket.isTls() && events == YSocketPoller::READABLE) {
        connection->everyArrival = m_poller.add(handle, events | YSocketPoller::EVERY_ARRIVAL, connection);
        connection->registered = connection->armed = connection->everyArrival;
        if (!connection->registered)
            drop(connection);
        return;
    }
    bool armed;
    if (connection->registered) {
        armed = m_poller.rearm(handle, events, connection);
    } else {
        armed = m_poller.add(handle, events, connection);
        connection->registered = armed;
    }
    connection->armed = armed;
    if (!armed)
        drop(connection);
}

void UniversalServer::handToWorker(ClientConnection* connection)
{
    if (connection->armed) {
        // Still watched (timed out while waiting, or registered for every
        // arrival): the poller must not report it to this thread any more.
        m_poller.remove(connection->socket.getHandle());
        connection->registered = false;
        connection->armed = false;
        connection->everyArrival = false;
    }
    ConnectionList::unlink(connection);
    countWaiting();
    connection->socket.setWaiting(false);
    m_queue->push(connection);
}

void UniversalServer::serve(ClientConnection* connection)
{
    if (!m_inlineReady) {
        handToWorker(connection);
        return;
    }
    // A TLS connection is read again right after its answer (decrypted bytes
    // hide from the poller), which may serve its next request from within
    // this call: past a few, a connection the poller does not watch is
    // served after this round of events instead.
    if (m_serveDepth >= MAX_SERVE_DEPTH) {
        if (connection->armed) {
            handToWorker(connection);
            return;
        }
        ConnectionList::unlink(connection);
        countWaiting();
        m_servedLater.push_back(connection);
        return;
    }
    struct Depth {
        unsigned& depth;
        explicit Depth(unsigned& d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    } nested(m_serveDepth);
    ConnectionList::unlink(connection);
    countWaiting();
    // A TLS connection stays non-blocking: its writes wait for room, as on a
    // worker (the answers written here are small and the send queue was
    // looked at), and its head is read already.
    switch (m_inlineWorker->serveInline(connection)) {
    case UniversalWorker::InlineResult::CLOSED:
        drop(connection);
        return;
    case UniversalWorker::InlineResult::NOT_SERVED:
        handToWorker(connection);
        return;
    case UniversalWorker::InlineResult::QUEUED:
        // The worker queue has it (only streams' requests are queued so).
        return;
    case UniversalWorker::InlineResult::WAITING:
        // Pipelined heads behind it go to a worker: one answer per turn here.
        if (connection->socket.hasCompleteHead())
            handToWorker(connection);
        else
            welcomeBack(connection);
        return;
    }
}

void UniversalServer::serveDeferred()
{
    if (m_servedLater.empty())
        return;
    std::vector<ClientConnection*> later;
    later.swap(m_servedLater);
    for (ClientConnection* connection : later)
        serve(connection);
}

void UniversalServer::resumeConnection(ClientConnection* connection)
{
    bool wake = false;
    {
        YMutexLocker locked(m_resumeLock);
        if (m_loopRunning) {
            m_resumed.push_back(connection);
            // More than one waiting: the loop was woken for the first already.
            wake = m_resumed.size() == 1;
            connection = nullptr;
        }
    }
    if (wake)
        m_poller.wake();
    if (connection != nullptr)
        closeConnection(connection);
}

void UniversalServer::openSession(ClientConnection* connection)
{
    if (connection->registered) {
        m_poller.remove(connection->socket.getHandle());
        connection->registered = connection->armed = connection->everyArrival = false;
    }
    connection->session = m_sessionOpener->open(*connection, *this);
    if (connection->session == nullptr) {
        drop(connection);
        return;
    }
    connection->registered = m_poller.add(connection->session->getHandle(), YSocketPoller::READABLE, connection);
    connection->armed = connection->registered;
    if (!connection->registered) {
        drop(connection);
        return;
    }
    runSession(connection);
}

void UniversalServer::runSession(ClientConnection* connection)
{
    const ConnectionSession::Next next = connection->session->onReady();
    if (next == ConnectionSession::Next::CLOSE) {
        drop(connection);
        return;
    }
    // Every round of work starts the time-out anew.
    if (next == ConnectionSession::Next::WORKING) {
        ConnectionList::unlink(connection);
        m_sessionsWorking.append(connection);
        countWaiting();
    } else {
        startWaiting(connection,
                     next == ConnectionSession::Next::IDLE ? ClientConnection::State::IDLE
                                                           : ClientConnection::State::HEAD,
                     YSystem::getMonotonicMs());
    }
    if (!connection->armed) {
        connection->armed = m_poller.rearm(connection->session->getHandle(), YSocketPoller::READABLE, connection);
        if (!connection->armed)
            drop(connection);
    }
}

void UniversalServer::awaitCertificate(ClientConnection* connection)
{
    // The connection keeps its place in the deadline list: a certificate
    // that takes longer than the receive timeout ends the wait.
    if (!connection->awaitingCertificate) {
        connection->awaitingCertificate = true;
        m_awaitingCertificate.push_back(connection);
    }
}

void UniversalServer::retryAwaitingCertificates()
{
    if (!m_certificatesChanged.exchange(false) || m_awaitingCertificate.empty())
        return;
    std::vector<ClientConnection*> waiting;
    waiting.swap(m_awaitingCertificate);
    for (ClientConnection* connection : waiting) {
        connection->awaitingCertificate = false;
        connection->changesCollected = false;
    }
    for (ClientConnection* connection : waiting)
        onReadable(connection);
}

void UniversalServer::drainResumed()
{
    std::vector<ClientConnection*> resumed;
    {
        YMutexLocker locked(m_resumeLock);
        if (m_resumed.empty())
            return;
        resumed.swap(m_resumed);
    }
    for (ClientConnection* connection : resumed)
        welcomeBack(connection);
}

void UniversalServer::welcomeBack(ClientConnection* connection)
{
    UniversalSocket& socket = connection->socket;
    connection->headTimedOut = false;
    connection->changesCollected = false;
    socket.setWaiting(true);
    const bool started = socket.getBufferedCount() > 0;
    startWaiting(connection, started ? ClientConnection::State::HEAD : ClientConnection::State::IDLE,
                 YSystem::getMonotonicMs());
    socket.releaseEmptyBuffer();
    // TLS may hold bytes read from the system that the poller cannot see;
    // anything still in the system is reported once the connection is armed.
    if (socket.hasPendingTls() || socket.hasCompleteHead())
        readHead(connection);
    else
        waitFor(connection, YSocketPoller::READABLE);
}

void UniversalServer::startWaiting(ClientConnection* connection, ClientConnection::State state, uint64_t now)
{
    ConnectionList::unlink(connection);
    connection->state = state;
    if (state == ClientConnection::State::IDLE) {
        connection->deadline = now + m_cfg.keepAliveTimeout;
        m_waitingIdle.append(connection);
    } else {
        connection->deadline = now + m_cfg.receiveTimeout;
        m_waitingHead.append(connection);
    }
    countWaiting();
}

void UniversalServer::countWaiting()
{
    m_waitingCount = m_waitingHead.size() + m_waitingIdle.size();
    // The process-wide figure of idle connections takes this loop's change.
    const int64_t idle = static_cast<int64_t>(m_waitingIdle.size());
    Metrics::connectionsIdle.fetch_add(idle - m_idleReported, std::memory_order_relaxed);
    m_idleReported = idle;
}

void UniversalServer::expireDeadlines(uint64_t now)
{
    while (!m_waitingHead.isEmpty() && m_waitingHead.first()->deadline <= now) {
        ClientConnection* connection = m_waitingHead.first();
        if (connection->session != nullptr) {
            connection->session->onTimeout();
            drop(connection);
        } else if (connection->state == ClientConnection::State::HEAD && connection->socket.getBufferedCount() > 0) {
            // A head that began and did not finish is answered (408).
            connection->headTimedOut = true;
            handToWorker(connection);
        } else {
            drop(connection);
        }
    }
    // An idle kept-alive connection closes without a word: an answer nobody
    // asked for would be read as the answer to the client's next request.
    while (!m_waitingIdle.isEmpty() && m_waitingIdle.first()->deadline <= now) {
        ClientConnection* connection = m_waitingIdle.first();
        if (connection->session != nullptr)
            connection->session->onTimeout();
        drop(connection);
    }
}

int UniversalServer::nextTimeout(uint64_t now) const
{
    uint64_t next = UINT64_MAX;
    if (!m_waitingHead.isEmpty())
        next = m_waitingHead.first()->deadline;
    if (!m_waitingIdle.isEmpty() && m_waitingIdle.first()->deadline < next)
        next = m_waitingIdle.first()->deadline;
    if (m_acceptPausedUntil != 0 && m_acceptPausedUntil < next)
        next = m_acceptPausedUntil;
    if (!m_servedLater.empty())
        return 0;
    if (next == UINT64_MAX)
        return -1;
    if (next <= now)
        return 0;
    const uint64_t wait = next - now;
    return wait > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(wait);
}

void UniversalServer::drop(ClientConnection* connection)
{
    // Taken out of the poller before the close: a child process started
    // meanwhile (a CGI program, a php-cgi) may hold a copy of the descriptor,
    // which keeps its registration alive past the close, and the poller would
    // report the deleted connection.
    if (connection->registered) {
        m_poller.remove(connection->session != nullptr ? connection->session->getHandle()
                                                       : connection->socket.getHandle());
        connection->registered = connection->armed = connection->everyArrival = false;
    }
    ConnectionList::unlink(connection);
    countWaiting();
    if (connection->awaitingCertificate) {
        connection->awaitingCertificate = false;
        std::erase(m_awaitingCertificate, connection);
    }
    closeConnection(connection);
}

void UniversalServer::closeConnection(ClientConnection* connection)
{
    try {
        connection->socket.closeTls(true);
    } catch (const YException&) {
        // Gone either way.
    }
    delete connection;
}

void UniversalServer::closeAll()
{
    std::vector<ClientConnection*> resumed;
    {
        YMutexLocker locked(m_resumeLock);
        m_loopRunning = false;
        resumed.swap(m_resumed);
    }
    for (ClientConnection* connection : resumed)
        closeConnection(connection);
    std::vector<ClientConnection*> later;
    later.swap(m_servedLater);
    for (ClientConnection* connection : later)
        drop(connection);
    while (!m_waitingHead.isEmpty())
        drop(m_waitingHead.first());
    while (!m_waitingIdle.isEmpty())
        drop(m_waitingIdle.first());
    while (!m_sessionsWorking.isEmpty())
        drop(m_sessionsWorking.first());
    std::vector<ClientConnection*> queued;
    m_queue->takeConnectionsOf(this, queued);
    for (ClientConnection* connection : queued)
        closeConnection(connection);
}
