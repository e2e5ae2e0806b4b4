#include "server/dns/YDNSStreamServer.h"

#include <cstring>

#include "server/dns/YDNSClientNetworks.h"
#include "server/dns/YDNSClock.h"
#include "server/dns/YDNSMessage.h"
#include "server/dns/YDNSReplyTarget.h"
#include "server/dns/YDNSServer.h"
#include "ybase/except/YException.h"
#include "ybase/net/YSocketUtils.h"

namespace {

const int LISTEN_BACKLOG = 128;
const int POLL_EVENTS = 64;
const int POLL_TICK_MS = 250;
// Not 0: the poller keeps a null data pointer for its own wake-ups.
const uint64_t LISTENER_ID = 1;
const unsigned READ_CHUNK = 16384;

void* idAsData(uint64_t id)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

} // namespace

// One client connection: what it sent and not yet answered, what is to be
// sent to it. The outgoing bytes are shared with the threads that deliver
// forwarded answers, under the connection's lock.
struct YDNSStreamServer::Connection {
    uint64_t id = 0;
    YSocket socket;
    YDNSClientAddress client;
    std::vector<uint8_t> in;
    uint64_t lastActivityMs = 0;
    bool closing = false;  // a message that did not parse: close once sent
    bool peerClosed = false;
    std::mutex lock;
    std::vector<uint8_t> out;
    unsigned waiting = 0;  // forwarded answers not yet delivered
};

// Where a forwarded answer for a TCP client goes: the connection by its id,
// so that an answer for a connection closed meanwhile goes nowhere.
class YDNSStreamServer::Target : public YDNSReplyTarget {
public:
    Target(YDNSStreamServer& server, uint64_t id) : m_server(server), m_id(id) {}
    void deliver(const uint8_t* message, unsigned length) override { m_server.deliver(m_id, message, length); }

private:
    YDNSStreamServer& m_server;
    uint64_t m_id;
};

YDNSStreamServer::YDNSStreamServer(YDNSServer& server) : m_server(server) {}

YDNSStreamServer::~YDNSStreamServer()
{
    stop(true, 1000);
}

void YDNSStreamServer::start(const char* host, int port, unsigned maxConnections)
{
    if (isActive())
        return;
    m_maxConnections = maxConnections > 0 ? maxConnections : 1;
    m_listenSocket.init(host, port, !YSocketUtils::isIPv6Literal(host));
    m_listenSocket.setBacklog(LISTEN_BACKLOG);
    try {
        m_listenSocket.bind();
    } catch (...) {
        m_listenSocket.close();
        throw;
    }
    m_listenSocket.setNonBlocking(true);
    m_answer.resize(2 + YDNSMessage::MAX_TCP_SIZE);
    m_stop = false;
    m_poller.add(m_listenSocket.getHandle(), YSocketPoller::READABLE, idAsData(LISTENER_ID));
    getThread().start(this);
}

void YDNSStreamServer::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive())
        return;
    m_stop = true;
    m_poller.wake();
    if (wait && !getThread().join(timeoutMs))
        getThread().kill();
}

void YDNSStreamServer::run()
{
    YSocketPoller::Event events[POLL_EVENTS];
    while (!m_stop) {
        const int count = m_poller.wait(events, POLL_EVENTS, POLL_TICK_MS);
        for (int i = 0; i < count && !m_stop; ++i) {
            const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(events[i].data));
            if (id == LISTENER_ID)
                accept();
            else
                onEvent(id, events[i].events);
        }
        serveDelivered();
        closeIdle();
    }
    while (!m_connections.empty())
        close(m_connections.begin()->first);
    m_listenSocket.setShutdownMode(2);
    m_listenSocket.close();
}

void YDNSStreamServer::accept()
{
    // Accepted straight into its connection: a socket copy that goes away
    // would close the connection for every copy.
    auto connection = std::make_shared<Connection>();
    bool accepted = false;
    try {
        accepted = m_listenSocket.accept(connection->socket);
    } catch (const YException&) {
        accepted = false;  // the client left before it was taken
    }
    m_poller.rearm(m_listenSocket.getHandle(), YSocketPoller::READABLE, idAsData(LISTENER_ID));
    if (!accepted)
        return;
    if (m_connections.size() >= m_maxConnections) {
        connection->socket.setShutdownMode(2);
        connection->socket.close();
        return;
    }
    connection->id = m_nextId++;
    connection->socket.setNonBlocking(true);
    connection->lastActivityMs = YDNSClock::nowMs();
    YString address;
    YString port;
    connection->socket.getPeerName(address, port);
    YDNSClientAddress::parse(address, connection->client);
    if (!m_poller.add(connection->socket.getHandle(), YSocketPoller::READABLE, idAsData(connection->id))) {
        connection->socket.close();
        return;
    }
    std::lock_guard<std::mutex> locker(m_connectionsLock);
    m_connections.emplace(connection->id, connection);
}

void YDNSStreamServer::onEvent(uint64_t id, unsigned events)
{
    auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    const std::shared_ptr<Connection> connection = found->second;
    try {
        if ((events & (YSocketPoller::READABLE | YSocketPoller::CLOSED)) != 0)
            readFrom(*connection);
        answerBuffered(*connection);
        flush(*connection);
    } catch (const YException&) {
        close(id);  // the connection failed
        return;
    }
    rearm(*connection);
}

void YDNSStreamServer::readFrom(Connection& connection)
{
    uint8_t chunk[READ_CHUNK];
    // Not more than one message's worth ahead: a client that sends and never
    // reads is held up by its own connection.
    while (connection.in.size() < 2 + YDNSMessage::MAX_TCP_SIZE) {
        const int received = connection.socket.readAvailable(chunk, sizeof chunk);
        if (received < 0)
            return;  // nothing more for now
        if (received == 0) {
            connection.peerClosed = true;
            return;
        }
        connection.in.insert(connection.in.end(), chunk, chunk + received);
        connection.lastActivityMs = YDNSClock::nowMs();
    }
}

void YDNSStreamServer::answerBuffered(Connection& connection)
{
    size_t used = 0;
    while (!connection.closing && connection.in.size() - used >= 2) {
        {
            std::lock_guard<std::mutex> locker(connection.lock);
            if (connection.waiting >= MAX_WAITING_ANSWERS || connection.out.size() >= MAX_UNSENT_BYTES)
                break;
        }
        const unsigned length = YDNSMessage::get16(connection.in.data() + used);
        if (connection.in.size() - used < 2 + static_cast<size_t>(length))
            break;
        const uint8_t* message = connection.in.data() + used + 2;
        used += 2 + length;
        if (length == 0) {
            connection.closing = true;
            break;
        }
        {
            std::lock_guard<std::mutex> locker(connection.lock);
            ++connection.waiting;
        }
        bool dropped = false;
        const auto target = std::make_shared<Target>(*this, connection.id);
        const unsigned answer = m_server.answerStream(message, length, connection.client, m_answer.data() + 2,
                                                      YDNSMessage::MAX_TCP_SIZE, target, dropped);
        if (answer > 0) {
            queueAnswer(connection, m_answer.data() + 2, answer);
        } else if (dropped) {
            // A message that does not parse ends the connection.
            std::lock_guard<std::mutex> locker(connection.lock);
            --connection.waiting;
            connection.closing = true;
        }
    }
    connection.in.erase(connection.in.begin(), connection.in.begin() + static_cast<long>(used));
}

void YDNSStreamServer::queueAnswer(Connection& connection, const uint8_t* message, unsigned length)
{
    std::lock_guard<std::mutex> locker(connection.lock);
    uint8_t prefix[2];
    YDNSMessage::put16(prefix, static_cast<uint16_t>(length));
    connection.out.insert(connection.out.end(), prefix, prefix + 2);
    connection.out.insert(connection.out.end(), message, message + length);
    if (connection.waiting > 0)
        --connection.waiting;
}

void YDNSStreamServer::deliver(uint64_t id, const uint8_t* message, unsigned length)
{
    {
        // Connections leave the table only under this lock, so the one found
        // stays while its answer is queued.
        std::lock_guard<std::mutex> locker(m_connectionsLock);
        auto found = m_connections.find(id);
        if (found == m_connections.end())
            return;  // closed meanwhile: the answer goes nowhere
        queueAnswer(*found->second, message, length);
        m_delivered.push_back(id);
    }
    m_poller.wake();
}

void YDNSStreamServer::serveDelivered()
{
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> locker(m_connectionsLock);
        ids.swap(m_delivered);
    }
    for (uint64_t id : ids) {
        auto found = m_connections.find(id);
        if (found == m_connections.end())
            continue;
        const std::shared_ptr<Connection> connection = found->second;
        try {
            // Room for answers again: messages held back may go on now.
            answerBuffered(*connection);
            flush(*connection);
        } catch (const YException&) {
            close(id);
            continue;
        }
        rearm(*connection);
    }
}

void YDNSStreamServer::flush(Connection& connection)
{
    std::lock_guard<std::mutex> locker(connection.lock);
    size_t sent = 0;
    while (sent < connection.out.size()) {
        const int n = connection.socket.writeAvailable(connection.out.data() + sent, connection.out.size() - sent);
        if (n <= 0)
            break;  // the client reads slower than we answer: the rest waits
        sent += static_cast<size_t>(n);
        connection.lastActivityMs = YDNSClock::nowMs();
    }
    connection.out.erase(connection.out.begin(), connection.out.begin() + static_cast<long>(sent));
}

void YDNSStreamServer::rearm(Connection& connection)
{
    bool unsent = false;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> locker(connection.lock);
        unsent = !connection.out.empty();
        waiting = connection.waiting > 0;
    }
    if ((connection.closing || connection.peerClosed) && !unsent && !waiting) {
        close(connection.id);
        return;
    }
    unsigned events = unsent ? YSocketPoller::WRITABLE : 0;
    // Read on only while there is room for answers; a closed peer has nothing more.
    if (!connection.closing && !connection.peerClosed && connection.in.size() < 2 + YDNSMessage::MAX_TCP_SIZE)
        events |= YSocketPoller::READABLE;
    if (events == 0)
        return;  // an answer from the forwarder brings it back (serveDelivered)
    if (!m_poller.rearm(connection.socket.getHandle(), events, idAsData(connection.id)))
        close(connection.id);
}

void YDNSStreamServer::close(uint64_t id)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> locker(m_connectionsLock);
        auto found = m_connections.find(id);
        if (found == m_connections.end())
            return;
        connection = found->second;
        m_connections.erase(found);
    }
    m_poller.remove(connection->socket.getHandle());
    connection->socket.setShutdownMode(2);
    connection->socket.close();
}

void YDNSStreamServer::closeIdle()
{
    const uint64_t now = YDNSClock::nowMs();
    std::vector<uint64_t> idle;
    for (const auto& entry : m_connections) {
        Connection& connection = *entry.second;
        std::lock_guard<std::mutex> locker(connection.lock);
        if (connection.waiting == 0 && now - connection.lastActivityMs > IDLE_TIMEOUT_MS)
            idle.push_back(entry.first);
    }
    for (uint64_t id : idle)
        close(id);
}
