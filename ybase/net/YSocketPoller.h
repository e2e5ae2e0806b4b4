#pragma once

#include "ybase/YBaseApi.h"

// Waits for many sockets at once: the readiness of each registered
// descriptor, and a wake-up that any thread can trigger (wake).
//
// A descriptor is registered for one event at a time (ONE_SHOT semantics,
// unless added with EVERY_ARRIVAL):
// after it was reported it stays registered but silent until rearm. That
// lets one thread hand a ready socket to another without the poller
// reporting it again meanwhile. A descriptor that is closed leaves the poller
// by itself.
//
// wait is called by one thread; add, rearm, remove and wake from any thread.
// Failures of add and rearm are reported by their result, never by exception.
class YBASE_API YSocketPoller {
public:
    // Event bits of add, rearm and Event::events.
    static constexpr unsigned READABLE = 1;
    static constexpr unsigned WRITABLE = 2;
    // Reported only: the peer hung up or the socket failed.
    static constexpr unsigned CLOSED = 4;
    // For add: report every new arrival (edge-triggered) instead of once;
    // the descriptor stays armed, so a reader must read until nothing is
    // left, and must remove it before another thread takes it over.
    static constexpr unsigned EVERY_ARRIVAL = 8;

    struct Event {
        void* data;       // what the descriptor was registered with
        unsigned events;  // READABLE, WRITABLE, CLOSED bits
    };

    YSocketPoller();
    ~YSocketPoller();
    YSocketPoller(const YSocketPoller&) = delete;
    YSocketPoller& operator=(const YSocketPoller&) = delete;

    // False when the system gave no poller (then every wait returns at once).
    bool isCreated() const { return m_poller >= 0; }
    // The poller's own descriptor: readable while events wait (or a wake),
    // so that another poller can watch this one.
    int getHandle() const { return m_poller; }

    // Registers handle for the events (READABLE and/or WRITABLE), reported
    // once with data. False when the system refused it.
    bool add(int handle, unsigned events, void* data);
    // Reports handle again at its next event.
    bool rearm(int handle, unsigned events, void* data);
    // Stops watching handle (not needed before closing it).
    void remove(int handle);

    // Waits up to timeoutMs (below 0: without limit) for events; fills at
    // most maxEvents of them and returns their count (0 on timeout or wake).
    // A wake that arrived before the call makes it return at once.
    int wait(Event* events, int maxEvents, int timeoutMs);
    // Makes the current or the next wait return.
    void wake();

private:
    int m_poller = -1;
    int m_waker = -1;
};
