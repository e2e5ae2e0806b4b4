/*
 * Listens for FTP control connections and hands each one to a session worker, or refuses it with a
 * 421 reply. init() comes first, as start() reads the configuration. start() binds in the caller's
 * thread, so a bind failure reaches the caller, and then starts run(), which prepares the
 * certificate, the session threads and the workers and accepts until m_stop is set. run() normally
 * cleans up on its way out; stop() does so itself only when the join timed out.
 */
#include "server/ftp/YFTPServer.h"

#include <exception>

#include "server/runtime/CorvaneControl.h"
#include "server/runtime/SSLCertificateStore.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"

namespace {

const char* const CERTIFICATE_NAME = "ftp_server";
const int LISTEN_BACKLOG = 15;
const unsigned long SOCKET_BUFFER_SIZE = 65535;
const unsigned long ACCEPTED_TIMEOUT_MS = 30000;
// Also the longest wait in the destructor; after it the thread is ended by force.
const unsigned long RESTART_STOP_MS = 1000;
const unsigned long FAILED_ACCEPT_PAUSE_MS = 10;
const uint64_t REFUSAL_LOG_INTERVAL_MS = 60000;

}  // namespace

YFTPServer::~YFTPServer()
{
    stop(true, RESTART_STOP_MS);
}

void YFTPServer::init(CorvaneControl* control, const YFTPServerCFG& cfg)
{
    m_control = control;
    m_cfg = cfg;
}

void YFTPServer::log(const char* text, int level)
{
    if (m_control != nullptr)
        m_control->log(text, level, nullptr);
}

void YFTPServer::start()
{
    // A running server is stopped first, so start() also serves as a restart with the settings
    // last given to init().
    if (isActive())
        stop(true, RESTART_STOP_MS);
    log(YFormattedString("FTP document path: %s", static_cast<const char*>(m_cfg.docPath)), LOG_STATUS);
    log(YFormattedString("Start FTP-Server: Host=%s, Port=%u", static_cast<const char*>(m_cfg.host), m_cfg.port),
        LOG_STATUS);
    const YString bindHost = YSocketUtils::bindHostOf(m_cfg.host);
    m_listenSocket.init(bindHost, static_cast<int>(m_cfg.port), !YSocketUtils::isIPv6Literal(bindHost));
    m_listenSocket.setBacklog(LISTEN_BACKLOG);
    try {
        m_listenSocket.bind();
    } catch (...) {
        m_listenSocket.close();
        throw;
    }
    // Replies are small writes; without this a reply that follows another
    // waits for the client's delayed acknowledgement of the first.
    m_listenSocket.setNoDelay(true);
    // Asked from the bound socket, because with a configured port of 0 the system chooses one.
    // stop() connects to this port.
    m_boundPort = static_cast<unsigned>(m_listenSocket.getPort());
    // Passive listeners bind the address the control connections come to.
    m_cfg.listeningAddress = bindHost.length() > 0 ? m_listenSocket.getIpAddressStr() : YString();
    const YString shownAddress = m_listenSocket.getIpAddressStr();
    m_cfg.listeningName = shownAddress;
    // A failed name lookup must not keep the server from starting: the address then stands in for
    // the name.
    try {
        if (m_listenSocket.isIPV6())
            YSocketUtils::resolveIpAddress(m_listenSocket.getIpAddressIPV6(), m_cfg.listeningName,
                                           static_cast<int>(m_boundPort));
        else
            YSocketUtils::resolveIpAddress(m_listenSocket.getIpAddress(), m_cfg.listeningName,
                                           static_cast<int>(m_boundPort));
    } catch (const YException&) {
        m_cfg.listeningName = shownAddress;
    }
    log(YFormattedString("Listening on [%s]:%u %s", static_cast<const char*>(shownAddress), m_boundPort,
                         static_cast<const char*>(m_cfg.listeningName)),
        LOG_STATUS);
    // Cleared before the thread starts, or run() would create no workers and accept nothing.
    m_stop = false;
    getThread().start(this);
    getThread().setPriority(YThread::PRIORITY_HIGHEST);
}

void YFTPServer::stop(bool join, unsigned long ms)
{
    if (!isActive())
        return;
    // Set before the connection below: the accept loop tests the flag when accept returns, and
    // would otherwise take the wake-up for a client and block again.
    m_stop = true;
    // A connection to ourselves makes the blocked accept return.
    try {
        const YString host = m_cfg.listeningAddress.length() > 0 ? m_cfg.listeningAddress : YString("127.0.0.1");
        YSocket self(host, static_cast<int>(m_boundPort), !YSocketUtils::isIPv6Literal(host));
        self.connect();
        self.close();
    } catch (const YException&) {
        // The listener may be gone already; the join decides.
    }
    // Without join the call only signals, and run() cleans up by itself. After a timeout that
    // clean-up is done here, with the thread killed before stopWorkers() so that the two do not
    // change m_workers together.
    if (join && !getThread().join(ms)) {
        m_listenSocket.setShutdownMode(2);
        m_listenSocket.close();
        getThread().kill();
        stopWorkers();
    }
}

void YFTPServer::run()
{
    try {
        ensureCertificate();
        // One thread per session slot; a slot is handed out only when free,
        // so a session never waits for a thread.
        m_sessions.start(m_cfg.parallelRequests, m_cfg.parallelRequests);
        for (uint32_t i = 0; i < m_cfg.parallelRequests && !m_stop; ++i) {
            auto worker = std::make_unique<YFTPServerWorker>();
            // By now m_cfg also holds listeningAddress and listeningName, which start() filled in
            // before this thread began.
            worker->init(m_control, m_cfg, i);
            m_workers.push_back(std::move(worker));
        }
        acceptConnections();
    } catch (const YException& e) {
        if (m_control != nullptr)
            m_control->logException(e, nullptr);
        YSystem::showMessage(nullptr, e.getMessage(), "Information", false);
    } catch (const std::exception& e) {
        log(e.what(), LOG_ERROR);
    }
    // Reached after a caught exception too, so a failed preparation does not leave the port bound.
    stopWorkers();
    m_listenSocket.setShutdownMode(2);
    m_listenSocket.close();
    log(YFormattedString("FTP-Server stopped: Host=%s, Port=%u", static_cast<const char*>(m_cfg.host), m_cfg.port),
        LOG_STATUS);
}

void YFTPServer::ensureCertificate()
{
    if (SSLCertificateStore::isPresent(CERTIFICATE_NAME))
        return;
    SSLCertificateStore::createPair(CERTIFICATE_NAME, m_cfg.host, SSLCertificateStore::FTP_TEXTS, m_control, nullptr);
}

void YFTPServer::acceptConnections()
{
    // One object serves every round: handOver() passes it to a worker or closes it.
    UniversalSocket connection;
    unsigned cursor = 0;
    while (!m_stop) {
        bool accepted = false;
        try {
            accepted = m_listenSocket.accept(connection);
        } catch (const YSocketException&) {
            accepted = false;
        }
        // What was accepted may be the connection stop() made to itself, which must not reach a
        // worker.
        if (m_stop) {
            connection.close();
            break;
        }
        if (!accepted) {
            // Without the pause an accept that keeps failing would spin this loop.
            YSystem::sleepMs(FAILED_ACCEPT_PAUSE_MS);
            continue;
        }
        connection.setSendBufSize(SOCKET_BUFFER_SIZE);
        connection.setRecvBufSize(SOCKET_BUFFER_SIZE);
        connection.setRecvTimeout(ACCEPTED_TIMEOUT_MS);
        handOver(connection, cursor);
    }
}

bool YFTPServer::refuseOverAddressLimit(UniversalSocket& connection)
{
    if (m_cfg.connectionsPerAddress == 0)
        return false;
    const YString peer = connection.getIpAddressStr();
    uint32_t serving = 0;
    for (auto& worker : m_workers) {
        if (worker->isServing(peer))
            ++serving;
    }
    // The new connection is not yet counted: with a limit of 2, a third one is refused while two
    // are served.
    if (serving < m_cfg.connectionsPerAddress)
        return false;
    // One line per address and minute is enough to act on; a client that
    // keeps knocking must not fill the log.
    const uint64_t now = YSystem::getMonotonicMs();
    // Another address than the last one refused is logged at once, the same one again only after
    // 60000 ms.
    if (!peer.equals(m_lastRefusedPeer) || now - m_lastRefusalLogMs >= REFUSAL_LOG_INTERVAL_MS) {
        log(YFormattedString("FTP-Client %s refused: already %u connections from this address",
                             static_cast<const char*>(peer), serving),
            LOG_REFUSAL);
        m_lastRefusedPeer = peer;
        m_lastRefusalLogMs = now;
    }
    try {
        connection.write("421 Too many connections from your address\r\n");
    } catch (const YException&) {
        // The client left already.
    }
    connection.close();
    return true;
}

void YFTPServer::handOver(UniversalSocket& connection, unsigned& cursor)
{
    if (refuseOverAddressLimit(connection))
        return;
    const unsigned count = static_cast<unsigned>(m_workers.size());
    // Starts at the cursor and wraps round: with 4 workers and a cursor of 3 the order is 3, 0, 1,
    // 2. Without workers the loop is skipped, so nothing is divided by zero and the client is
    // refused below.
    for (unsigned step = 0; step < count; ++step) {
        const unsigned index = (cursor + step) % count;
        if (m_workers[index]->handOver(connection, m_sessions)) {
            // The next search starts behind the worker just used, which spreads the sessions over
            // the slots.
            cursor = (index + 1) % count;
            return;
        }
    }
    try {
        connection.write("421 Too many connections\r\n");
    } catch (const YException&) {
        // The client left already.
    }
    connection.close();
}

void YFTPServer::stopWorkers()
{
    // The order matters: workers are told to end, then the session threads are stopped, and only
    // then are the worker objects freed, which those threads may use until the end.
    for (auto& worker : m_workers)
        worker->stop();
    m_sessions.stop();
    m_workers.clear();
}
