/*
 * Keeps one process-wide table of names and values, created on first use, and holds its lock
 * through each read, write, copy or clear. Results leave as copies made under that lock, so no
 * caller keeps a pointer into the table.
 */
#include "server/access/RewriteEnvironment.h"

#include <cstring>

#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

YCriticalSection& tableLock()
{
    static YCriticalSection lock;
    return lock;
}

RewriteEnvironment::Table& table()
{
    static RewriteEnvironment::Table variables;
    return variables;
}

}  // namespace

// The prefix test is case-sensitive: "HTTP_X" is request-scoped, "http_x" is not.
bool RewriteEnvironment::isRequestScoped(const char* name) { return std::strncmp(name, "HTTP_", 5) == 0; }

void RewriteEnvironment::set(const char* name, const char* value)
{
    YMutexLocker locked(tableLock());
    table().put(name, value);
}

bool RewriteEnvironment::get(const char* name, YString& value)
{
    YMutexLocker locked(tableLock());
    const YString* found = table().get(name);
    if (found == nullptr) return false;
    value = *found;
    return true;
}

RewriteEnvironment::Table RewriteEnvironment::snapshot()
{
    YMutexLocker locked(tableLock());
    return table();
}

void RewriteEnvironment::clear()
{
    YMutexLocker locked(tableLock());
    table().removeAll();
}
