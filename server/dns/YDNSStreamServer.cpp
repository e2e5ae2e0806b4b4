#include "server/dns/YDNSStreamServer.h"

#include <memory>

#include "server/dns/YDNSClock.h"
#include "server/dns/YDNSMessage.h"
#include "server/dns/YDNSResponder.h"
#include "server/dns/YDNSServer.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystem.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const int LISTEN_BACKLOG = 16;
const unsigned long FAILED_ACCEPT_PAUSE_MS = 10;

// Reads exactly n bytes, each receive waiting at most the idle time and none
// going past the deadline; raises the socket's exceptions (closed, timeout).
void readFully(YSocket& connection, uint8_t* buffer, unsigned n, uint64_t deadlineMs)
{
    unsigned done = 0;
    while (done < n) {
        const uint64_t now = YDNSClock::nowMs();
        if (now >= deadlineMs)
            throw YSocketException("Read timeout", YSocketException::READ_TIMEOUT, 0);
        const uint64_t left = deadlineMs - now;
        connection.setRecvTimeout(static_cast<unsigned long>(
            left < YDNSStreamServer::IDLE_TIMEOUT_MS ? left : YDNSStreamServer::IDLE_TIMEOUT_MS));
        done += static_cast<unsigned>(connection.read(buffer + done, n - done, false));
    }
}

} // namespace

YDNSStreamServer::YDNSStreamServer(YDNSServer& server) : m_server(server) {}

YDNSStreamServer::~YDNSStreamServer()
{
    stop(true, 1000);
}

void YDNSStreamServer::start(const char* host, int port)
{
    if (isActive())
        return;
    m_listenSocket.init(host, port, !YSocketUtils::isIPv6Literal(host));
    m_listenSocket.setBacklog(LISTEN_BACKLOG);
    try {
        m_listenSocket.bind();
    } catch (...) {
        m_listenSocket.close();
        throw;
    }
    m_stop = false;
    getThread().start(this);
}

void YDNSStreamServer::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive())
        return;
    m_stop = true;
    // Shutting the listening socket down ends a blocked accept.
    m_listenSocket.setShutdownMode(2);
    m_listenSocket.close();
    {
        YMutexLocker locker(m_currentLock);
        m_current.setShutdownMode(2);
        m_current.close();
    }
    if (wait && !getThread().join(timeoutMs))
        getThread().kill();
}

void YDNSStreamServer::run()
{
    while (!m_stop) {
        YSocket connection;
        bool accepted = false;
        try {
            accepted = m_listenSocket.accept(connection);
        } catch (const YException&) {
            accepted = false;
        }
        if (!accepted) {
            if (!m_stop)
                YSystem::sleepMs(FAILED_ACCEPT_PAUSE_MS);
            continue;
        }
        {
            YMutexLocker locker(m_currentLock);
            m_current = connection;
        }
        if (!m_stop)
            serve(connection);
        YMutexLocker locker(m_currentLock);
        m_current = YSocket();
        connection.setShutdownMode(2);
        connection.close();
    }
}

void YDNSStreamServer::serve(YSocket& connection)
{
    const uint64_t deadline = YDNSClock::nowMs() + CONNECTION_TIME_MS;
    auto request = std::make_unique<uint8_t[]>(YDNSMessage::MAX_TCP_SIZE);
    auto reply = std::make_unique<uint8_t[]>(2 + YDNSMessage::MAX_TCP_SIZE);
    try {
        for (unsigned i = 0; i < MAX_MESSAGES_PER_CONNECTION && !m_stop; ++i) {
            uint8_t prefix[2];
            readFully(connection, prefix, 2, deadline);
            const unsigned length = YDNSMessage::get16(prefix);
            if (length == 0)
                return;
            readFully(connection, request.get(), length, deadline);
            const auto database = m_server.getDatabase();
            YDNSResponder responder(*database, m_server.getCache(), m_server.getForwarder(),
                                    m_server.isCacheEnabled());
            const unsigned answer = responder.respond(request.get(), length, reply.get() + 2, YDNSMessage::MAX_TCP_SIZE);
            if (responder.getForwardError().length() > 0)
                m_server.reportForwardError(responder.getForwardError());
            if (answer == 0)
                return;  // a message that does not parse ends the connection
            YDNSMessage::put16(reply.get(), static_cast<uint16_t>(answer));
            connection.write(reply.get(), answer + 2);
        }
    } catch (const YException&) {
        // The client left, went silent or the connection failed: it is closed.
    }
}
