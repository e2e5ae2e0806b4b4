#pragma once

#include <atomic>

#include "ybase/thread/YRunable.h"

class ClientConnection;
class ConnectionQueue;

// A worker of the listeners' shared pool. A worker is free until it takes a
// connection from the connection queue, serves the request(s) whose heads
// are there, and gives the connection back to its listener (or closes it).
// A free worker asks the queue for the next ready connection; when there is
// none the queue registers it as idle and later offers it one through
// handleConnection.
class UniversalWorker : public YRunable {
public:
    ~UniversalWorker() override = default;

    void run() override = 0;
    // Starts the worker thread (highest priority) when it does not run; wakes
    // a running worker instead.
    virtual void start() = 0;
    // Offers a ready connection to an idle worker; called by the queue under
    // its lock, so it must only take the connection and wake the thread.
    // True when the worker took it (it then owns it); false when it is not
    // taking connections (stopping).
    virtual bool handleConnection(ClientConnection* connection) = 0;
    // Asks the thread to end and wakes it; with wait, joins it for at most
    // timeoutMs and ends it by force when that fails. Afterwards not busy.
    virtual void stop(bool wait, unsigned long timeoutMs) = 0;
    // True while the worker serves a connection.
    virtual bool isBusy() const = 0;

    // What became of a connection offered to serveInline.
    enum class InlineResult {
        NOT_SERVED,  // a worker must serve it (nothing was answered or read)
        WAITING,     // answered; it waits for its next request again
        CLOSED,      // answered (or failed); the listener closes it
        QUEUED,      // a stream's script request, put in the worker queue (which owns it now)
    };
    // Serves the ready request of a plain connection on the calling thread
    // (a listener's event loop) when its answer cannot make that thread
    // wait; refuses otherwise. Only for a worker that is never started.
    virtual InlineResult serveInline(ClientConnection* connection) { return InlineResult::NOT_SERVED; }
    // Called on the listener's thread before serveInline is used; false when
    // the worker cannot serve inline.
    virtual bool prepareInline() { return false; }
    // A descriptor that turns readable when something the inline answers
    // depend on has changed (the file cache's change queue), or -1. The
    // event loop watches it and calls collectChanges at the start of a round
    // of events in which it was reported; the requests of connections the
    // same round reported are then answered without looking at the queue.
    virtual int changeNoticeHandle() { return -1; }
    virtual void collectChanges() {}

    // The queue the worker takes its connections from (set by the listeners
    // it is registered with, all of which share one queue).
    void setConnectionQueue(ConnectionQueue* queue) { m_queue = queue; }
    ConnectionQueue* getConnectionQueue() const { return m_queue.load(); }

private:
    std::atomic<ConnectionQueue*> m_queue{nullptr};
};
