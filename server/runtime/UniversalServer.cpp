#include "server/runtime/UniversalServer.h"

#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystem.h"

namespace {

const unsigned long HAND_OVER_RETRY_MS = 50;
// A pause after a failed accept, so that a persistent failure (no descriptors
// left) does not spin the listener thread.
const unsigned long FAILED_ACCEPT_PAUSE_MS = 10;

// The host to bind or connect to: every address for "all".
YString bindHostOf(const ListenerCFG& cfg)
{
    return cfg.host.equals("all") ? YString() : cfg.host;
}

bool isIPv6Literal(const char* host)
{
    in6_addr address{};
    return YSocketUtils::ipAddr2INADDR(host, address);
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
}

void UniversalServer::addWorker(UniversalWorker* worker)
{
    if (m_workerCount < MAX_WORKERS)
        m_workers[m_workerCount++] = worker;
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
    m_listenSocket.init(host, static_cast<int>(m_cfg.port), !isIPv6Literal(host));
    m_listenSocket.setBacklog(static_cast<int>(m_cfg.backlog));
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
    m_boundPort = static_cast<uint32_t>(m_listenSocket.getPort());
    m_stop = false;
    getThread().start(this);
    getThread().setPriority(YThread::PRIORITY_TIME_CRITICAL);
}

void UniversalServer::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive())
        return;
    m_stop = true;
    wakeAccept();
    if (wait && !getThread().join(timeoutMs)) {
        closeListeningSocket();
        getThread().kill();
    }
}

void UniversalServer::wakeAccept()
{
    // A connection to ourselves makes the blocked accept return.
    try {
        const YString host = bindHostOf(m_cfg);
        YSocket self(host, static_cast<int>(m_boundPort != 0 ? m_boundPort : m_cfg.port), !isIPv6Literal(host));
        self.connect();
        self.close();
    } catch (const YException&) {
        // The listener may be gone already; the join decides.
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

    m_tls.setLoader(this);
    if (m_cfg.https) {
        try {
            m_tls.create();
            provideCertificate(m_tls, "");
        } catch (const YException& e) {
            onException(e);
        }
    }

    UniversalSocket connection;
    connection.setConnectionInfo(m_origin);
    onStarted();
    unsigned cursor = 0;
    try {
        while (!m_stop) {
            bool accepted = false;
            try {
                accepted = m_listenSocket.accept(connection);
            } catch (const YSocketException&) {
                accepted = false;
            }
            if (!accepted) {
                if (!m_stop)
                    YSystem::sleepMs(FAILED_ACCEPT_PAUSE_MS);
                continue;
            }
            if (m_stop) {
                connection.close();
                break;
            }
            connection.setConnectionInfo(m_origin);
            connection.setSendBufSize(m_cfg.sendBufferSize);
            connection.setRecvBufSize(m_cfg.receiveBufferSize);
            connection.setRecvTimeout(m_cfg.receiveTimeout);
            try {
                if (!handOver(connection, cursor))
                    connection.close();
            } catch (const YException& e) {
                onMessage(e.toString());
                connection.close();
            }
        }
    } catch (const YException& e) {
        onException(e);
    }

    try {
        connection.closeTls(true);
        m_tls.free();
        closeListeningSocket();
    } catch (const YException& e) {
        onException(e);
    }
    onStopped();
}

bool UniversalServer::handOver(UniversalSocket& connection, unsigned& cursor)
{
    SSLContext* tls = m_cfg.https ? &m_tls : nullptr;
    while (!m_stop && m_workerCount > 0) {
        for (unsigned step = 0; step < m_workerCount && !m_stop; ++step) {
            if (cursor >= m_workerCount)
                cursor = 0;
            const unsigned index = cursor;
            cursor = (cursor + 1) % m_workerCount;
            UniversalWorker* worker = m_workers[index];
            if (worker->isBusy())
                continue;
            connection.setConnectionNumber(index + 1);
            // A worker shared with another listener may have been taken in the
            // meantime; it then refuses and the walk goes on.
            if (worker->handleConnection(this, connection, tls))
                return true;
        }
        if (!m_stop)
            YSystem::sleepMs(HAND_OVER_RETRY_MS);
    }
    return false;
}
