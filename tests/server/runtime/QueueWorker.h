/*
 * Serves connections on a thread of its own, getting them in two ways: the loop pulls one from the
 * ConnectionQueue, or waits on a semaphore until handleConnection leaves one in m_pending. stop
 * sets m_stop and signals the same semaphore, so a waiting loop wakes and ends. A derived class
 * supplies only serve.
 */
#pragma once

#include <atomic>

#include "server/runtime/ClientConnection.h"
#include "server/runtime/ConnectionQueue.h"
#include "server/runtime/UniversalServer.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/thread/YSemaphore.h"

// A pool worker for listener tests: takes ready connections from the queue
// the way the HTTP worker does and passes each to serve, which owns it.
class QueueWorker : public UniversalWorker {
public:
    ~QueueWorker() override { stop(true, 1000); }

    void run() override
    {
        while (!m_stop) {
            m_busy = false;
            ClientConnection* connection = nullptr;
            if (ConnectionQueue* queue = getConnectionQueue())
                connection = queue->next(this);
            if (connection == nullptr) {
                m_wakeup.wait(0);
                // Taking the pointer and clearing the slot is one step, so a connection is served
                // once. After the signal from stop the slot may be empty, and the loop goes back
                // to test m_stop.
                connection = m_pending.exchange(nullptr);
            }
            if (connection == nullptr)
                continue;
            m_busy = true;
            serve(connection);
        }
        // handleConnection may have passed its m_stop test just before the stop, leaving a
        // connection that the loop never saw. It is closed here, after the worker has left the
        // queue.
        if (ConnectionQueue* queue = getConnectionQueue())
            queue->withdraw(this);
        if (ClientConnection* late = m_pending.exchange(nullptr))
            UniversalServer::closeConnection(late);
    }
    void start() override { getThread().start(this); }
    // True means the worker has taken the connection; on false it stays with the caller. m_pending
    // is set before the signal, so the woken thread finds it.
    bool handleConnection(ClientConnection* connection) override
    {
        if (m_stop)
            return false;
        m_busy = true;
        m_pending = connection;
        m_wakeup.signal();
        return true;
    }
    // Without wait it only asks the loop to end. With wait, a thread that has not ended within
    // timeoutMs is killed.
    void stop(bool wait, unsigned long timeoutMs) override
    {
        m_stop = true;
        m_wakeup.signal();
        if (wait && isActive() && !getThread().join(timeoutMs))
            getThread().kill();
        m_busy = false;
    }
    bool isBusy() const override { return m_busy; }

protected:
    virtual void serve(ClientConnection* connection) = 0;

private:
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_stop{false};
    std::atomic<ClientConnection*> m_pending{nullptr};
    YSemaphore m_wakeup{0};
};
