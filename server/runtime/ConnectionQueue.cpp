/*
 * Matches ready connections with workers under one lock and holds back those whose scripts find no
 * free slot. A connection goes to an idle worker through handOut or lines up in m_waiting, which
 * next serves before it marks a worker idle. Script requests pass through placeScript, which may
 * put them in m_parked until a script ends, their deadline passes or their listener stops. Each
 * successful enterScript needs one leaveScript with the same processLimit, or the slot counts
 * drift.
 */
#include "server/runtime/ConnectionQueue.h"

#include <algorithm>

#include "server/runtime/ClientConnection.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/system/YSystem.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/thread/YRunable.h"

class ConnectionQueue::ParkingTimer : public YRunable {
public:
    explicit ParkingTimer(ConnectionQueue& queue) : m_queue(queue) {}
    ~ParkingTimer() override
    {
        // Set before the signal: a thread woken with m_stop still false would go back to sleep,
        // and the join would not return.
        m_stop = true;
        getThread().signal();
        getThread().join(YThread::WAIT_INFINITE);
    }
    ParkingTimer(const ParkingTimer&) = delete;
    ParkingTimer& operator=(const ParkingTimer&) = delete;

    void run() override
    {
        while (!m_stop) {
            const uint64_t now = YSystem::getMonotonicMs();
            // The result is 0 or later than now, so next - now cannot wrap: now 1000 and next 4000
            // sleep 3000 ms.
            const uint64_t next = m_queue.expireParked(now);
            // A wake-up sent meanwhile is counted, so a sooner deadline is
            // never slept through; 0 sleeps until one comes.
            getThread().wait(next == 0 ? 0 : static_cast<unsigned long>(next - now));
        }
    }
    void wake() { getThread().signal(); }

private:
    ConnectionQueue& m_queue;
    std::atomic<bool> m_stop{false};
};

ConnectionQueue::ConnectionQueue() = default;

// The timer goes first: it may be handing a connection to a worker.
ConnectionQueue::~ConnectionQueue() { m_timer.reset(); }

size_t ConnectionQueue::indexOf(UniversalWorker* worker)
{
    for (size_t i = 0; i < m_pool.size(); ++i) {
        if (m_pool[i] == worker)
            return i;
    }
    // Both vectors grow together and no entry is ever removed, so a worker's index stays valid.
    m_pool.push_back(worker);
    m_idle.push_back(false);
    return m_pool.size() - 1;
}

void ConnectionQueue::addWorker(UniversalWorker* worker)
{
    YMutexLocker locked(m_lock);
    indexOf(worker);
}

void ConnectionQueue::push(ClientConnection* connection)
{
    YMutexLocker locked(m_lock);
    handOut(connection, false);
}

// The caller holds m_lock. With 4 workers and m_cursor 3 the search order is 3, 0, 1, 2; if 0
// accepts, the next search starts at 1.
void ConnectionQueue::handOut(ClientConnection* connection, bool first)
{
    const size_t count = m_pool.size();
    for (size_t step = 0; step < count; ++step) {
        const size_t index = (m_cursor + step) % count;
        if (!m_idle[index])
            continue;
        // Stays cleared when the worker refuses, so it is offered nothing more until it asks
        // through next.
        m_idle[index] = false;
        if (m_pool[index]->handleConnection(connection)) {
            m_cursor = (index + 1) % count;
            return;
        }
    }
    if (first)
        m_waiting.push_front(connection);
    else
        m_waiting.push_back(connection);
}

size_t ConnectionQueue::scriptSlots() const
{
    // Four workers give 3 slots and a single one gives 1; an empty pool gives 0, which
    // hasScriptRoom takes as no limit.
    return m_pool.size() >= 2 ? m_pool.size() - 1 : m_pool.size();
}

bool ConnectionQueue::hasScriptRoom(size_t processLimit) const
{
    if (m_scriptsRunning >= scriptSlots() && scriptSlots() > 0)
        return false;
    return processLimit == 0 || m_pooledScriptsRunning < processLimit;
}

bool ConnectionQueue::enterScript(size_t processLimit, bool evenWhenFull)
{
    YMutexLocker locked(m_lock);
    if (!evenWhenFull && !hasScriptRoom(processLimit))
        return false;
    // With evenWhenFull the count can rise above the slots, which is why hasScriptRoom compares
    // with >=.
    ++m_scriptsRunning;
    if (processLimit > 0)
        ++m_pooledScriptsRunning;
    return true;
}

ClientConnection* ConnectionQueue::leaveScript(size_t processLimit, bool takeNext)
{
    YMutexLocker locked(m_lock);
    if (m_scriptsRunning > 0)
        --m_scriptsRunning;
    if (processLimit > 0 && m_pooledScriptsRunning > 0)
        --m_pooledScriptsRunning;
    if (m_parked.empty())
        return nullptr;
    // One finished script releases one parked connection, the oldest. No slot is reserved for it,
    // so its worker must still call enterScript.
    ClientConnection* connection = m_parked.front();
    m_parked.pop_front();
    if (takeNext)
        return connection;
    handOut(connection, true);
    return nullptr;
}

void ConnectionQueue::park(ClientConnection* connection, size_t processLimit)
{
    // A slot freed since the worker asked: the connection is next in line.
    placeScript(connection, processLimit, true);
}

void ConnectionQueue::pushScript(ClientConnection* connection, size_t processLimit)
{
    placeScript(connection, processLimit, false);
}

void ConnectionQueue::placeScript(ClientConnection* connection, size_t processLimit, bool first)
{
    // Checking and parking share one lock, so a leaveScript elsewhere either frees its slot before
    // the check or finds the connection parked.
    YMutexLocker locked(m_lock);
    if (hasScriptRoom(processLimit))
        handOut(connection, first);
    else
        parkLocked(connection);
}

void ConnectionQueue::parkLocked(ClientConnection* connection)
{
    m_parked.push_back(connection);
    const uint64_t deadline = connection->scriptWaitDeadline;
    // With a wake-up set for 5000, a deadline of 8000 needs nothing, as expireParked picks it up
    // then; 3000 must wake the timer.
    if (deadline == 0 || (m_timerWakesAt != 0 && m_timerWakesAt <= deadline))
        return;
    // The timer would sleep past this deadline (or without one).
    m_timerWakesAt = deadline;
    if (!m_timer) {
        m_timer = std::make_unique<ParkingTimer>(*this);
        m_timer->getThread().start(m_timer.get());
    } else {
        m_timer->wake();
    }
}

uint64_t ConnectionQueue::expireParked(uint64_t now)
{
    YMutexLocker locked(m_lock);
    uint64_t earliest = 0;
    for (auto it = m_parked.begin(); it != m_parked.end();) {
        ClientConnection* connection = *it;
        const uint64_t deadline = connection->scriptWaitDeadline;
        if (deadline == 0 || deadline > now) {
            if (deadline != 0 && (earliest == 0 || deadline < earliest))
                earliest = deadline;
            ++it;
            continue;
        }
        it = m_parked.erase(it);
        connection->scriptWaitOver = true;
        handOut(connection, true);
    }
    m_timerWakesAt = earliest;
    return earliest;
}

ClientConnection* ConnectionQueue::next(UniversalWorker* worker)
{
    YMutexLocker locked(m_lock);
    const size_t index = indexOf(worker);
    if (!m_waiting.empty()) {
        ClientConnection* connection = m_waiting.front();
        m_waiting.pop_front();
        m_idle[index] = false;
        return connection;
    }
    // Marked under the lock that saw m_waiting empty; otherwise a push in between could leave a
    // connection queued beside an idle worker.
    m_idle[index] = true;
    return nullptr;
}

void ConnectionQueue::withdraw(UniversalWorker* worker)
{
    YMutexLocker locked(m_lock);
    m_idle[indexOf(worker)] = false;
}

void ConnectionQueue::takeConnectionsOf(const UniversalServer* listener, std::vector<ClientConnection*>& out)
{
    YMutexLocker locked(m_lock);
    // The caller owns what it receives. m_timerWakesAt may now name a deadline that is gone; the
    // timer then wakes once and recomputes it.
    for (auto* list : {&m_waiting, &m_parked}) {
        for (auto it = list->begin(); it != list->end();) {
            if ((*it)->listener == listener) {
                out.push_back(*it);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool ConnectionQueue::hasSpareWorker()
{
    YMutexLocker locked(m_lock);
    // Parked connections do not count here, since they wait for a script slot and not for a
    // worker.
    return m_waiting.empty() && std::find(m_idle.begin(), m_idle.end(), true) != m_idle.end();
}

unsigned ConnectionQueue::getIdleWorkerCount()
{
    YMutexLocker locked(m_lock);
    return static_cast<unsigned>(std::count(m_idle.begin(), m_idle.end(), true));
}

unsigned ConnectionQueue::getWaitingCount()
{
    YMutexLocker locked(m_lock);
    return static_cast<unsigned>(m_waiting.size());
}
