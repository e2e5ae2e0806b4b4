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
    m_waiting.push_back(connection);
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
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if ((*it)->listener == listener) {
            out.push_back(*it);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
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
