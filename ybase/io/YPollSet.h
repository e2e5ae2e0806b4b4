#pragma once

#include "ybase/YBaseApi.h"

// Waits for several descriptors at once (pipes, sockets): each is added
// with what it is waited for, wait returns when one of them is ready, and
// isReady tells which. Up to MAX_ENTRIES descriptors; no memory is taken.
// One thread at a time.
class YBASE_API YPollSet
{
public:
    static constexpr int MAX_ENTRIES = 8;
    enum Event : unsigned { READABLE = 1, WRITABLE = 2 };

    // Adds handle, waited for the events (READABLE, WRITABLE or both); the
    // slot to ask isReady about, -1 when the set is full.
    int add(int handle, unsigned events);
    // Empties the set.
    void clear() { m_count = 0; }
    int size() const { return m_count; }

    // Waits at most ms milliseconds (negative: without limit) until a
    // descriptor is ready. The number of ready ones; 0 after the time or
    // when a signal interrupted the wait; -1 when the wait failed (errno
    // tells why).
    int wait(long ms);
    // After wait: the descriptor of slot can do what it was waited for, or
    // has reached its end or failed (a read or write then tells which).
    bool isReady(int slot) const;

    // Bytes (not only the end of the data) can be read from handle now,
    // without waiting.
    static bool hasInput(int handle);

private:
    struct Entry {
        int handle;
        short events;
        short revents;
    };
    Entry m_entries[MAX_ENTRIES];
    int m_count = 0;
};
