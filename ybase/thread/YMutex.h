#pragma once

#include "ybase/YBaseApi.h"

#include <memory>

// A lock with a timed enter, owned by the thread that entered it and
// re-enterable by that thread. A holder that ends while holding it leaves it
// "abandoned": the next enter takes it over and succeeds.
// The library offers it for completeness; the server uses critical sections.
// Not copyable (it owns its lock).
class YBASE_API YMutex {
public:
    YMutex();
    explicit YMutex(bool initialOwner);
    ~YMutex();
    YMutex(const YMutex&) = delete;
    YMutex& operator=(const YMutex&) = delete;

    // Creates the lock when the object has none; with initialOwner the
    // calling thread holds it afterwards.
    void create(bool initialOwner);
    // True when acquired within ms milliseconds (a negative ms waits without
    // limit, 0 only tries); false on timeout, failure or when not created.
    bool enter(int ms);
    void leave();
    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};
