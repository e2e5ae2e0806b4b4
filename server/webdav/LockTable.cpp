/*
 * Keeps the WebDAV write locks in one process-wide vector and answers which of them apply to a
 * path. Operations on the table take the section first, and all but removeWithin drop expired
 * locks before they look, so an expired lock is neither reported nor counted. Whether two scopes
 * overlap rests on isWithin and covers, which compare text, so one resource must be spelled the
 * same way in every call. Locks are handed out as copies: they stay valid after the section is
 * released, but the table may have changed by then.
 */
#include "server/webdav/LockTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "ybase/system/YRandom.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

YString newToken()
{
    unsigned char bytes[16];
    YRandom::fill(bytes, sizeof(bytes));
    // A version 4 (random) UUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    // Keeps the low six bits and sets the top two to 10, the UUID variant, so the first digit of
    // this group is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // The text needs 45 characters and the final zero: 9 for the prefix and 36 for the UUID.
    char text[64];
    std::snprintf(text, sizeof(text),
                  "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return YString(text);
}

}  // namespace

unsigned long LockTable::Lock::secondsLeft() const
{
    // The cast cuts towards zero, so a lock with 900 ms left reports 0 seconds although it still
    // holds.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<unsigned long>(left) : 0;
}

LockTable& LockTable::shared()
{
    static LockTable table;
    return table;
}

unsigned long LockTable::parseTimeout(const char* header)
{
    if (header == nullptr) return DEFAULT_TIMEOUT;
    const char* p = header;
    while (*p != 0) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        // Even an infinite request gets an end, 604800 seconds.
        if (strncasecmp(p, "Infinite", 8) == 0) return MAX_TIMEOUT;
        if (strncasecmp(p, "Second-", 7) == 0 && p[7] >= '0' && p[7] <= '9') {
            unsigned long long seconds = std::strtoull(p + 7, nullptr, 10);
            // Second-0 is raised to 1. A number too large for strtoull comes back as its maximum
            // and is capped below.
            if (seconds == 0) seconds = 1;
            return seconds > MAX_TIMEOUT ? MAX_TIMEOUT : static_cast<unsigned long>(seconds);
        }
        while (*p != 0 && *p != ',') ++p;
    }
    return DEFAULT_TIMEOUT;
}

bool LockTable::isWithin(const char* path, const char* base)
{
    size_t length = std::strlen(base);
    if (std::strncmp(path, base, length) != 0) return false;
    // The byte after the prefix decides: "/a/b" contains "/a/b/c" but not "/a/bc".
    return path[length] == 0 || path[length] == '/' || (length > 0 && base[length - 1] == '/');
}

bool LockTable::covers(const Lock& lock, const char* path)
{
    if (lock.path.equals(path)) return true;
    return lock.infinite && isWithin(path, lock.path);
}

void LockTable::dropExpired()
{
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < locks.size();) {
        // After an erase the next lock has moved to index i, so i stays.
        if (locks[i].expires <= now) locks.erase(locks.begin() + static_cast<long>(i));
        else ++i;
    }
}

LockTable::Result LockTable::lock(Lock& lock)
{
    YMutexLocker guard(section);
    dropExpired();
    unsigned mine = 0;
    for (const Lock& held : locks) {
        if (held.user.equals(lock.user)) ++mine;
        // Overlap is tested both ways: a held lock may cover the new path, or a new infinite lock
        // may cover a held one below it.
        bool overlaps = covers(held, lock.path) || (lock.infinite && isWithin(held.path, lock.path));
        if (overlaps && (held.exclusive || lock.exclusive)) return CONFLICT;
    }
    if (mine >= MAX_PER_USER || locks.size() >= MAX_TOTAL) return TOO_MANY;
    // Filled in before the copy is stored, so the caller and the table hold the same token and
    // expiry.
    lock.token = newToken();
    lock.expires = std::chrono::steady_clock::now() + std::chrono::seconds(lock.timeout);
    locks.push_back(lock);
    return GRANTED;
}

bool LockTable::refresh(const char* token, const char* path, unsigned long timeout, Lock& out)
{
    YMutexLocker guard(section);
    dropExpired();
    for (Lock& held : locks) {
        if (!held.token.equals(token) || !covers(held, path)) continue;
        held.timeout = timeout;
        held.expires = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        out = held;
        return true;
    }
    return false;
}

bool LockTable::unlock(const char* token, const char* path)
{
    YMutexLocker guard(section);
    dropExpired();
    for (size_t i = 0; i < locks.size(); ++i) {
        if (locks[i].token.equals(token) && covers(locks[i], path)) {
            locks.erase(locks.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

std::vector<LockTable::Lock> LockTable::covering(const char* path)
{
    YMutexLocker guard(section);
    dropExpired();
    std::vector<Lock> found;
    for (const Lock& held : locks) {
        if (covers(held, path)) found.push_back(held);
    }
    return found;
}

std::vector<LockTable::Lock> LockTable::within(const char* path)
{
    YMutexLocker guard(section);
    dropExpired();
    std::vector<Lock> found;
    for (const Lock& held : locks) {
        if (isWithin(held.path, path)) found.push_back(held);
    }
    return found;
}

void LockTable::removeWithin(const char* path)
{
    YMutexLocker guard(section);
    for (size_t i = 0; i < locks.size();) {
        if (isWithin(locks[i].path, path)) locks.erase(locks.begin() + static_cast<long>(i));
        else ++i;
    }
}

unsigned long LockTable::size()
{
    YMutexLocker guard(section);
    dropExpired();
    return locks.size();
}
