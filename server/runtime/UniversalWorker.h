#pragma once

#include "ybase/thread/YRunable.h"

class UniversalServer;
class UniversalSocket;
class SSLContext;

// A worker of the listeners' shared pool. Every worker is registered with
// every listener, so several listener threads may offer it a connection at
// the same moment: handleConnection must test and set the busy state in one
// atomic step and refuse (return false) when it is already busy.
class UniversalWorker : public YRunable {
public:
    ~UniversalWorker() override = default;

    void run() override = 0;
    // Starts the worker thread (highest priority) when it does not run; wakes
    // a running worker instead.
    virtual void start() = 0;
    // Offers an accepted connection. When idle, the worker takes the
    // connection over at once (UniversalSocket::attach from socket, setting up
    // TLS with tls when not nullptr), becomes busy, wakes its thread and
    // returns true. When busy it returns false and leaves socket untouched.
    virtual bool handleConnection(UniversalServer* listener, UniversalSocket& socket, SSLContext* tls) = 0;
    // Asks the thread to end and wakes it; with wait, joins it for at most
    // timeoutMs and ends it by force when that fails. Afterwards not busy.
    virtual void stop(bool wait, unsigned long timeoutMs) = 0;
    // True from a successful handleConnection until the worker is done with
    // the connection.
    virtual bool isBusy() const = 0;
};
