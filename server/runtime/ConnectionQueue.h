#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ybase/thread/YCriticalSection.h"

class ClientConnection;
class UniversalServer;
class UniversalWorker;

// The meeting point of the listeners' event loops and the worker pool: a
// connection whose request head is complete goes to an idle worker at once
// (the workers take turns, in the order they joined the pool); when every worker is busy it waits here, and the
// next worker to finish takes it, first come, first served.
//
// Shared by all listeners and workers; every operation may be called from
// any thread. The queue owns the connections waiting in it.
class ConnectionQueue {
public:
    ConnectionQueue();
    ~ConnectionQueue();
    ConnectionQueue(const ConnectionQueue&) = delete;
    ConnectionQueue& operator=(const ConnectionQueue&) = delete;

    // Adds a worker to the pool's order (once; a worker that asks for a
    // connection without it is added then).
    void addWorker(UniversalWorker* worker);
    // A ready connection: handed to an idle worker (handleConnection, under
    // the queue's lock), in turn from the one after the last served, or kept
    // until a worker asks.
    void push(ClientConnection* connection);
    // For a worker that is free: the next waiting connection, or nullptr after
    // the worker was registered as idle (a connection then reaches it through
    // its handleConnection).
    ClientConnection* next(UniversalWorker* worker);
    // The worker leaves the pool (it stops): no connection is handed to it
    // after this returns.
    void withdraw(UniversalWorker* worker);
    // Moves the waiting connections of one listener (which stops) to out.
    void takeConnectionsOf(const UniversalServer* listener, std::vector<ClientConnection*>& out);

    // Scripts may take every worker but one (of a pool of two or more), so
    // that static files are still answered while scripts are slow. A worker
    // asks before it runs a script; false means every script slot is taken:
    // the worker then parks the connection, its head unread again.
    // processLimit: the script runs in a pool of that many processes (0:
    // none): beyond it, such scripts are parked too, instead of holding a
    // worker each while they wait for a process.
    // evenWhenFull: the script runs anyway, counted (for a request that
    // cannot wait parked: bytes past its head were read).
    bool enterScript(size_t processLimit = 0, bool evenWhenFull = false);
    // The script has finished: a parked connection is next in line. With
    // takeNext the caller, about to be free, serves it itself and gets it
    // (no other worker is woken for it); otherwise it is handed out.
    ClientConnection* leaveScript(size_t processLimit = 0, bool takeNext = false);
    // A connection whose script must wait for a free slot (processLimit as
    // its enterScript was given). When its scriptWaitDeadline passes first,
    // the queue's timer hands it out marked scriptWaitOver, so that its
    // worker refuses the request instead of parking it again.
    void park(ClientConnection* connection, size_t processLimit = 0);
    // A ready connection whose request runs a script of a pool of
    // processLimit processes: pushed when a slot is free, else parked (no
    // worker is woken only to park it).
    void pushScript(ClientConnection* connection, size_t processLimit);
    // Hands out (first in line) the parked connections whose deadline is
    // not after now, marked; returns the earliest deadline still ahead (0:
    // none). The queue's timer calls it.
    uint64_t expireParked(uint64_t now);

    // No connection waits and at least one worker is idle: a worker may
    // spend a moment on its own connection without keeping anyone waiting.
    bool hasSpareWorker();
    unsigned getIdleWorkerCount();
    unsigned getWaitingCount();

private:
    YCriticalSection m_lock;
    std::deque<ClientConnection*> m_waiting;
    std::deque<ClientConnection*> m_parked;
    size_t m_scriptsRunning = 0;
    size_t m_pooledScriptsRunning = 0;

    // Wakes at the parked connections' deadlines; started with the first
    // that has one.
    class ParkingTimer;
    std::unique_ptr<ParkingTimer> m_timer;
    uint64_t m_timerWakesAt = 0;  // 0: it sleeps until woken

    void handOut(ClientConnection* connection, bool first);
    size_t scriptSlots() const;
    bool hasScriptRoom(size_t processLimit) const;
    void parkLocked(ClientConnection* connection);
    // Hands the connection out (first in line, or last) while its pool has
    // room, else parks it.
    void placeScript(ClientConnection* connection, size_t processLimit, bool first);
    // The pool in its order, whether each one is idle, and where the next
    // search for an idle worker starts.
    std::vector<UniversalWorker*> m_pool;
    std::vector<bool> m_idle;
    size_t m_cursor = 0;

    size_t indexOf(UniversalWorker* worker);
};
