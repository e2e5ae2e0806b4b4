#include "ybase/system/YMemory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <malloc.h>
#include <unistd.h>

#include "ybase/except/YMemoryException.h"

namespace
{
// Set while a YMemoryException is being built on this thread. Building it
// allocates its message; should that fail too, the nested failure ends in
// std::bad_alloc instead of recursing without end.
thread_local bool t_reportingFailure = false;

// Marks this thread as building the failure until the throw has left.
class FailureReport
{
public:
    FailureReport() { t_reportingFailure = true; }
    ~FailureReport() { t_reportingFailure = false; }
    FailureReport(const FailureReport&) = delete;
    FailureReport& operator=(const FailureReport&) = delete;
};

[[noreturn]] void throwOutOfMemory(const char* what, unsigned long size)
{
    unsigned long sysErrCode = static_cast<unsigned long>(errno);
    if (t_reportingFailure)
        throw std::bad_alloc();
    char message[80];
    std::snprintf(message, sizeof(message), "Out of memory. Cannot %s %lu bytes.", what, size);
    FailureReport report;
    throw YMemoryException(message, -2, sysErrCode);
}
} // namespace

void* YMemory::allocMemory(unsigned long size)
{
    void* block = std::malloc(size > 0 ? size : 1);
    if (block == nullptr)
        throwOutOfMemory("alloc", size);
    return block;
}

void* YMemory::reallocMemory(void* block, unsigned long size)
{
    void* resized = std::realloc(block, size > 0 ? size : 1);
    if (resized == nullptr)
        throwOutOfMemory("realloc", size);
    return resized;
}

void YMemory::freeMemory(void* block)
{
    std::free(block);
}

void YMemory::limitPoolsToProcessors()
{
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    mallopt(M_ARENA_MAX, processors > 0 ? static_cast<int>(processors) : 1);
}
