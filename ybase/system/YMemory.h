#pragma once

#include "ybase/YBaseApi.h"

// The allocator front of the library: every buffer of strings and containers
// is taken and given back here, so that exhausted memory always surfaces as a
// YMemoryException (id -2) rather than as a null pointer. Thread-safe: it sits
// directly on the platform allocator.
class YBASE_API YMemory
{
public:
    YMemory() = delete;

    // A new block of at least one byte. Throws YMemoryException
    // "Out of memory. Cannot alloc %u bytes." (id -2).
    static void* allocMemory(unsigned long size);

    // The block resized, its contents kept up to the smaller size. On failure
    // the old block stays valid and YMemoryException
    // "Out of memory. Cannot realloc %u bytes." (id -2) is thrown.
    static void* reallocMemory(void* block, unsigned long size);

    // Frees a block from allocMemory/reallocMemory; a null block is ignored.
    static void freeMemory(void* block);

    // Lets the platform allocator keep at most one pool (arena) per online
    // processor instead of up to eight, for a process with many more
    // threads than processors: blocks made on one thread and freed on
    // another then mostly stay in a pool that is warm in the cache, and
    // fewer pools hold free memory. Called before the threads start.
    static void limitPoolsToProcessors();
};
