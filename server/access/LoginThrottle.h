#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

// Slows down guessing of passwords, per client address, for every login of
// the server (HTTP Basic logins of .htaccess folders, of the panel and of
// WebDAV, and FTP's USER/PASS). One table shared by all workers.
//
// The first FREE_FAILURES failed logins of an address cost nothing; each
// further one closes the address for a window that doubles from
// FIRST_WINDOW_SECONDS up to MAX_WINDOW_SECONDS. While the window is open,
// every login of that address is refused at once, before its password is
// checked, so that nobody waits on a thread: the caller answers 429 with
// Retry-After (HTTP) or 530 (FTP). Refused attempts do not count as failures.
//
// A successful login takes back the failures of that same user name (the
// user who mistyped his password), but not those of other names, so that
// an account of one's own does not reset the count while guessing another's.
// An address without a failure for FORGET_SECONDS is forgotten. The table
// holds at most MAX_ADDRESSES addresses: when full, forgotten ones and then
// the one with the oldest failure make room.
class LoginThrottle {
public:
    static constexpr unsigned FREE_FAILURES = 10;
    static constexpr unsigned FIRST_WINDOW_SECONDS = 1;
    static constexpr unsigned MAX_WINDOW_SECONDS = 900;
    static constexpr unsigned FORGET_SECONDS = 3600;
    static constexpr unsigned long MAX_ADDRESSES = 8192;
    // Names kept per address; failures of further names still count.
    static constexpr unsigned MAX_NAMES = 8;

    LoginThrottle() = default;
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // The table of the whole server.
    static LoginThrottle& shared();

    // Seconds (at least 1) until the address may try again; 0 when it may
    // try now. firstInWindow (when given) tells whether this is the first
    // refusal of the current window: only that one is worth a log line, so
    // that a client hammering a closed address cannot fill the log.
    unsigned refusalSeconds(const char* address, bool* firstInWindow = nullptr);
    // A login of user from address failed; returns the seconds the address
    // is now closed for (0: not closed).
    unsigned recordFailure(const char* address, const char* user);
    // A login of user from address succeeded.
    void recordSuccess(const char* address, const char* user);

    // The same with an explicit time (milliseconds of a monotonic clock).
    unsigned refusalSeconds(const char* address, uint64_t nowMs, bool* firstInWindow = nullptr);
    unsigned recordFailure(const char* address, const char* user, uint64_t nowMs);
    void recordSuccess(const char* address, const char* user, uint64_t nowMs);

    unsigned long size();

    // The log texts of a failed and of a refused login ("Login failed for
    // user NAME from ADDRESS", with service "FTP" "FTP login failed ..."):
    // the user name made printable and cut to 50 bytes, never the password.
    static YString failureText(const char* user, const char* address, const char* service = nullptr);
    static YString refusalText(const char* user, const char* address, unsigned seconds,
                               const char* service = nullptr);
    // The key of an address: an IPv4 address mapped into IPv6 as plain IPv4.
    static std::string addressKey(const char* address);

private:
    struct Entry {
        std::vector<std::pair<std::string, unsigned>> names;
        unsigned others = 0;         // failures of names beyond MAX_NAMES
        uint64_t lastFailureMs = 0;
        uint64_t closedUntilMs = 0;
        bool refusalSeen = false;    // a refusal came in the current window
        unsigned failures() const;
    };

    bool isForgotten(const Entry& entry, uint64_t nowMs) const;
    void makeRoom(uint64_t nowMs);

    std::unordered_map<std::string, Entry> m_entries;
    YCriticalSection m_lock;
};
