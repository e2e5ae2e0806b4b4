#include "server/runtime/ConnectionQueue.h"

#include <algorithm>

#include "server/runtime/ClientConnection.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/thread/YMutexLocker.h"

size_t ConnectionQueue::indexOf(UniversalWorker* worker)
{
    for (size_t i = 0; i < m_pool.size(); ++i) {
        if (m_pool[i] == worker)
            return i;
    }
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

void ConnectionQueue::handOut(ClientConnection* connection, bool first)
{
    const size_t count = m_pool.size();
    for (size_t step = 0; step < count; ++step) {
        const size_t index = (m_cursor + step) % count;
        if (!m_idle[index])
            continue;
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
    return m_pool.size() >= 2 ? m_pool.size() - 1 : m_pool.size();
}

bool ConnectionQueue::enterScript()
{
    YMutexLocker locked(m_lock);
    if (m_scriptsRunning >= scriptSlots() && scriptSlots() > 0)
        return false;
    ++m_scriptsRunning;
    return true;
}

void ConnectionQueue::leaveScript()
{
    YMutexLocker locked(m_lock);
    if (m_scriptsRunning > 0)
        --m_scriptsRunning;
    if (!m_parked.empty()) {
        ClientConnection* connection = m_parked.front();
        m_parked.pop_front();
        handOut(connection, true);
    }
}

void ConnectionQueue::park(ClientConnection* connection)
{
    YMutexLocker locked(m_lock);
    // A slot freed since the worker asked: the connection is next in line.
    if (m_scriptsRunning < scriptSlots())
        handOut(connection, true);
    else
        m_parked.push_back(connection);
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
