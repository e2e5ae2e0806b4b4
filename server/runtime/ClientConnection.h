#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/runtime/ConnectionSession.h"
#include "server/runtime/ListenerCFG.h"
#include "server/runtime/Metrics.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/text/YString.h"

class UniversalServer;

// One accepted client connection and where it stands between requests.
//
// A connection belongs to exactly one place at a time, which alone may touch
// it: its listener's event loop (while it waits for a request head), the
// queue of ready connections, or the worker that serves it. Whoever holds it
// last closes and deletes it.
class ClientConnection {
public:
    enum class State {
        HANDSHAKE,  // TLS handshake not finished
        HEAD,       // waiting for (the rest of) a request head, within receive_timeout
        IDLE,       // kept alive between requests, within keep_alive_timeout
    };

    explicit ClientConnection(UniversalServer* owner, std::shared_ptr<const ListenerCFG> settings = nullptr)
        : listener(owner), listenerCFG(std::move(settings))
    {
        Metrics::connectionsOpen.fetch_add(1, std::memory_order_relaxed);
    }
    ~ClientConnection() { Metrics::connectionsOpen.fetch_sub(1, std::memory_order_relaxed); }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    UniversalSocket socket;
    UniversalServer* listener;  // accepted it, takes it back between requests
    // The listener's settings as they were when it accepted the connection: a
    // restart re-initialises the listener while workers still serve its
    // kept-alive connections, so they never read the listener's own record.
    std::shared_ptr<const ListenerCFG> listenerCFG;
    YString peerAddress;
    YString peerPort;
    State state = State::HEAD;
    uint64_t deadline = 0;        // monotonic ms at which the current wait ends
    unsigned requestsServed = 0;  // answered on this connection so far
    bool headTimedOut = false;    // a head began and did not finish in time
    // Answers the event loop wrote since it last found the send queue empty,
    // and their bytes: a worker's answers count as too many.
    unsigned uncheckedAnswers = 0;
    uint64_t uncheckedBytes = 0;
    bool registered = false;      // known to the listener's poller
    bool armed = false;           // the poller will report its next event
    bool everyArrival = false;    // registered edge-triggered (stays armed)
    bool awaitingCertificate = false;  // handshake parked until its certificate is made
    // The bytes of its head were read for an arrival that the event loop's
    // current round reported, after that round collected the changes of the
    // files (see UniversalWorker::changeNoticeHandle).
    bool changesCollected = false;
    // One request of a multiplexed connection, handed to a worker in memory
    // (a socket on a StreamChannel) or through a local socket pair: the head
    // and answer are HTTP/1.1 there, the client speaks HTTP/2 (overTls: on a
    // TLS connection).
    bool http2Stream = false;
    bool overTls = false;
    // Set by the stream's side once the stream is over (reset, or its
    // connection ended): a worker that has not begun drops the request.
    std::shared_ptr<std::atomic<bool>> streamOver;
    // Its request waits (or waited) parked for a script slot: until when
    // (monotonic ms, 0: no limit), and whether that time ran out before a
    // slot was free (set by the queue that hands it out then).
    bool scriptParked = false;
    uint64_t scriptWaitDeadline = 0;
    bool scriptWaitOver = false;

    // The event loop's deadline lists (each kept in deadline order).
    ClientConnection* previous = nullptr;
    ClientConnection* next = nullptr;
    class ConnectionList* list = nullptr;

    // The protocol session that drives the connection on its event loop,
    // when it left HTTP/1 (destroyed before the socket it uses).
    std::unique_ptr<ConnectionSession> session;
};

// An intrusive list of waiting connections. Every connection of one list
// waits with the same timeout, so appending keeps the list in deadline order
// and the first entry is always the next to run out.
class ConnectionList {
public:
    bool isEmpty() const { return m_first == nullptr; }
    ClientConnection* first() const { return m_first; }
    void append(ClientConnection* connection)
    {
        connection->list = this;
        connection->previous = m_last;
        connection->next = nullptr;
        if (m_last != nullptr)
            m_last->next = connection;
        else
            m_first = connection;
        m_last = connection;
        ++m_count;
    }
    static void unlink(ClientConnection* connection)
    {
        ConnectionList* list = connection->list;
        if (list == nullptr)
            return;
        if (connection->previous != nullptr)
            connection->previous->next = connection->next;
        else
            list->m_first = connection->next;
        if (connection->next != nullptr)
            connection->next->previous = connection->previous;
        else
            list->m_last = connection->previous;
        connection->previous = connection->next = nullptr;
        connection->list = nullptr;
        --list->m_count;
    }
    unsigned long size() const { return m_count; }

private:
    ClientConnection* m_first = nullptr;
    ClientConnection* m_last = nullptr;
    unsigned long m_count = 0;
};
