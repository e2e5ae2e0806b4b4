/*
 * Counts failed logins per client address in one map and works out how long an address stays
 * closed. A caller asks refusalSeconds before checking a password and then reports the outcome
 * with recordFailure or recordSuccess. The overloads without a time read the monotonic clock and
 * pass it on. Public methods that touch the map take m_lock, while the private helpers rely on
 * their caller holding it. There is no cleanup timer: outdated entries go when their address is
 * next used or when the table is full.
 */
#include "server/access/LoginThrottle.h"

#include <strings.h>

#include <cstring>

#include "server/http/AccessLog.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const uint64_t MS = 1000;

// The window after the given number of failures: none up to the free ones,
// then doubling up to the bound.
uint64_t windowMs(unsigned failures)
{
    // This return also keeps the unsigned subtraction below from wrapping. Failure 11 gives step 0
    // and 1 second, failure 12 gives 2, failure 20 gives 512, and failure 21 would give 1024 and
    // is cut to 900.
    if (failures <= LoginThrottle::FREE_FAILURES) return 0;
    unsigned step = failures - LoginThrottle::FREE_FAILURES - 1;
    uint64_t seconds = LoginThrottle::FIRST_WINDOW_SECONDS;
    while (step-- > 0 && seconds < LoginThrottle::MAX_WINDOW_SECONDS) seconds *= 2;
    if (seconds > LoginThrottle::MAX_WINDOW_SECONDS) seconds = LoginThrottle::MAX_WINDOW_SECONDS;
    return seconds * MS;
}

// Rounds up, so that an address closed for one more millisecond reports 1 and not 0, which would
// mean open.
unsigned secondsLeft(uint64_t untilMs, uint64_t nowMs)
{
    if (untilMs <= nowMs) return 0;
    return static_cast<unsigned>((untilMs - nowMs + MS - 1) / MS);
}

YString printable(const char* user)
{
    YString name;
    AccessLog::escapeLogField(user != nullptr ? user : "", name, 50, true, true);
    return name;
}

}  // namespace

LoginThrottle& LoginThrottle::shared()
{
    // Never destroyed: a worker still finishing a login at the end of the
    // process must not find it gone.
    static LoginThrottle* const table = new LoginThrottle();
    return *table;
}

unsigned LoginThrottle::Entry::failures() const
{
    unsigned total = others;
    for (const auto& name : names) total += name.second;
    return total;
}

std::string LoginThrottle::addressKey(const char* address)
{
    if (address == nullptr) return std::string();
    const char* prefix = "::ffff:";
    // The prefix is 7 characters long. The dot test limits this to the dotted form; a mapped
    // address in hexadecimal keeps its text as the key.
    if (strncasecmp(address, prefix, std::strlen(prefix)) == 0 && std::strchr(address + 7, '.') != nullptr) {
        return std::string(address + 7);
    }
    return std::string(address);
}

bool LoginThrottle::isForgotten(const Entry& entry, uint64_t nowMs) const
{
    return entry.closedUntilMs <= nowMs && entry.lastFailureMs + FORGET_SECONDS * MS <= nowMs;
}

// Needs m_lock held. Drops all forgotten entries first and, only if the table is still full, the
// one whose last failure is oldest, even if its window is open.
void LoginThrottle::makeRoom(uint64_t nowMs)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (isForgotten(it->second, nowMs)) it = m_entries.erase(it);
        else ++it;
    }
    if (m_entries.size() < MAX_ADDRESSES) return;
    auto oldest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->second.lastFailureMs < oldest->second.lastFailureMs) oldest = it;
    }
    if (oldest != m_entries.end()) m_entries.erase(oldest);
}

unsigned LoginThrottle::refusalSeconds(const char* address, bool* firstInWindow)
{
    return refusalSeconds(address, YSystem::getMonotonicMs(), firstInWindow);
}

unsigned LoginThrottle::recordFailure(const char* address, const char* user)
{
    return recordFailure(address, user, YSystem::getMonotonicMs());
}

void LoginThrottle::recordSuccess(const char* address, const char* user)
{
    recordSuccess(address, user, YSystem::getMonotonicMs());
}

unsigned LoginThrottle::refusalSeconds(const char* address, uint64_t nowMs, bool* firstInWindow)
{
    if (firstInWindow != nullptr) *firstInWindow = false;
    YMutexLocker locker(m_lock);
    auto it = m_entries.find(addressKey(address));
    if (it == m_entries.end()) return 0;
    if (isForgotten(it->second, nowMs)) {
        m_entries.erase(it);
        return 0;
    }
    const unsigned seconds = secondsLeft(it->second.closedUntilMs, nowMs);
    // Has to be read before the next line sets refusalSeen.
    if (seconds > 0 && firstInWindow != nullptr) *firstInWindow = !it->second.refusalSeen;
    if (seconds > 0) it->second.refusalSeen = true;
    return seconds;
}

unsigned LoginThrottle::recordFailure(const char* address, const char* user, uint64_t nowMs)
{
    const std::string key = addressKey(address);
    const std::string name(user != nullptr ? user : "");
    YMutexLocker locker(m_lock);
    auto it = m_entries.find(key);
    if (it != m_entries.end() && isForgotten(it->second, nowMs)) {
        m_entries.erase(it);
        it = m_entries.end();
    }
    if (it == m_entries.end()) {
        // Must come before emplace, since erasing could otherwise hit the new entry, whose
        // lastFailureMs is still 0.
        if (m_entries.size() >= MAX_ADDRESSES) makeRoom(nowMs);
        it = m_entries.emplace(key, Entry()).first;
    }
    Entry& entry = it->second;
    bool counted = false;
    for (auto& known : entry.names) {
        if (known.first == name) {
            ++known.second;
            counted = true;
            break;
        }
    }
    if (!counted) {
        // Failures in others have no name, so a later success cannot take them back; they last
        // until the entry is removed.
        if (entry.names.size() < MAX_NAMES) entry.names.emplace_back(name, 1);
        else ++entry.others;
    }
    entry.lastFailureMs = nowMs;
    const uint64_t window = windowMs(entry.failures());
    // Each failure past the free ones starts a new window from now, and clearing refusalSeen lets
    // its first refusal be reported again.
    if (window > 0) {
        entry.closedUntilMs = nowMs + window;
        entry.refusalSeen = false;
    }
    return secondsLeft(entry.closedUntilMs, nowMs);
}

void LoginThrottle::recordSuccess(const char* address, const char* user, uint64_t nowMs)
{
    const std::string name(user != nullptr ? user : "");
    YMutexLocker locker(m_lock);
    auto it = m_entries.find(addressKey(address));
    if (it == m_entries.end()) return;
    Entry& entry = it->second;
    for (auto known = entry.names.begin(); known != entry.names.end(); ++known) {
        if (known->first == name) {
            entry.names.erase(known);
            break;
        }
    }
    // Removing the entry also ends an open window. If other names still have failures, the entry
    // and its closedUntilMs stay as they are.
    if (entry.failures() == 0 || isForgotten(entry, nowMs)) m_entries.erase(it);
}

unsigned long LoginThrottle::size()
{
    YMutexLocker locker(m_lock);
    return static_cast<unsigned long>(m_entries.size());
}

namespace {

YString loginWord(const char* service)
{
    if (service == nullptr || *service == 0) return YString("Login");
    return YFormattedString("%s login", service);
}

}  // namespace

YString LoginThrottle::failureText(const char* user, const char* address, const char* service)
{
    // The temporary strings live until the whole call has finished, so their character pointers
    // are valid while the text is formatted.
    return YFormattedString("%s failed for user %s from %s", static_cast<const char*>(loginWord(service)),
                            static_cast<const char*>(printable(user)), address);
}

YString LoginThrottle::refusalText(const char* user, const char* address, unsigned seconds, const char* service)
{
    return YFormattedString("%s refused for user %s from %s: too many failed logins, retry in %u s",
                            static_cast<const char*>(loginWord(service)), static_cast<const char*>(printable(user)),
                            address, seconds);
}
