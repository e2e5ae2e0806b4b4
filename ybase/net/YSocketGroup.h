#pragma once

#include "ybase/YBaseApi.h"

// A set of up to 64 socket descriptors to wait on at once. wait() replaces
// the content by the ready descriptors, so the caller rebuilds the group
// before each wait.
class YBASE_API YSocketGroup {
public:
    static constexpr int MAX_HANDLES = 64;

    // Appends the handle unless it is present or the group is full.
    void add(int handle);
    // Removes the handle, keeping the order of the others.
    void remove(int handle);
    void removeAll() { m_count = 0; }
    int getCount() const { return m_count; }
    int getHandle(int index) const { return index >= 0 && index < m_count ? m_handles[index] : -1; }

    // Waits until at least one socket is readable (data, a pending connection
    // on a listener, or a closed peer), at most ms milliseconds (-1: no
    // limit). The number of ready sockets, 0 on timeout, -1 on failure (the
    // group then stays as it was).
    int wait(int ms);
    // The handle is in the group (after wait: it is ready).
    bool isEvent(int handle) const;

private:
    int m_count = 0;
    int m_handles[MAX_HANDLES] = {};
};
