#pragma once

#include "ybase/YBaseApi.h"

#include <memory>

// A counting semaphore (maximum count 2147483647) with a timed wait.
// Timeouts are measured on a monotonic clock, so a change of the wall clock
// neither shortens nor lengthens a wait. Without a semaphore (default
// construction or after close) wait returns false and signal does nothing.
// The object owns its semaphore and is therefore not copyable.
class YBASE_API YSemaphore {
public:
    YSemaphore();
    explicit YSemaphore(int initialCount);
    ~YSemaphore();
    YSemaphore(const YSemaphore&) = delete;
    YSemaphore& operator=(const YSemaphore&) = delete;

    // Closes an existing semaphore and creates a new one with the given count.
    void create(int initialCount);
    // ms below 1 waits without limit and returns true; otherwise false on
    // timeout and true when a count was taken. False when there is no semaphore.
    bool wait(int ms);
    // Releases one count; one waiting (or the next) wait passes.
    void signal();
    void close();
    bool isCreated() const;

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};
