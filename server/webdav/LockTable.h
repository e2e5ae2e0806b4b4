#pragma once

#include <chrono>
#include <vector>

#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

// The WebDAV write locks of the running server (they end with the process),
// shared by every worker thread; every operation holds the table's section.
//
// A lock belongs to a file-system path (without trailing '/'); with depth
// infinity it covers everything below that path too. Exclusive locks conflict
// with every other lock on an overlapping scope, shared locks only with
// exclusive ones. Expired locks are dropped whenever the table is used.
class LockTable {
public:
    struct Lock {
        YString token;      // "urn:uuid:..."
        YString path;       // the locked file or folder
        YString root;       // the URL path the lock was taken on (lockroot)
        YString user;       // the login that holds it
        YString owner;      // the client's owner element content, as sent
        bool exclusive = true;
        bool infinite = false;
        unsigned long timeout = 0;  // seconds granted
        std::chrono::steady_clock::time_point expires;

        // Seconds left (at least 0).
        unsigned long secondsLeft() const;
    };

    enum Result { GRANTED, CONFLICT, TOO_MANY };

    static constexpr unsigned long DEFAULT_TIMEOUT = 3600;
    static constexpr unsigned long MAX_TIMEOUT = 7 * 24 * 3600;
    static constexpr unsigned MAX_PER_USER = 500;
    static constexpr unsigned MAX_TOTAL = 20000;

    // The table of the process.
    static LockTable& shared();

    // The timeout to grant for a Timeout header ("Second-n", "Infinite", a
    // list of those separated by commas; the first one understood counts).
    static unsigned long parseTimeout(const char* header);
    // path equals base or lies below it.
    static bool isWithin(const char* path, const char* base);

    // Takes a new lock (token and expiry are filled in) unless it conflicts
    // or the bounds are reached.
    Result lock(Lock& lock);
    // Renews the lock with token when it covers path; false when no such lock.
    bool refresh(const char* token, const char* path, unsigned long timeout, Lock& out);
    // Removes the lock with token when it covers path; false when none does.
    bool unlock(const char* token, const char* path);
    // The locks whose scope contains path.
    std::vector<Lock> covering(const char* path);
    // The locks on path or anything below it.
    std::vector<Lock> within(const char* path);
    // Drops the locks on path and below (the resources are gone).
    void removeWithin(const char* path);
    // Number of locks held (for tests and the status).
    unsigned long size();

private:
    void dropExpired();
    static bool covers(const Lock& lock, const char* path);

    YCriticalSection section;
    std::vector<Lock> locks;
};
