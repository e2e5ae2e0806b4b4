/* Counts the heap allocations of a process, for bench/per_request.py.
 *
 * Built as a preload library (the script compiles it with cc) and loaded with
 * LD_PRELOAD into the measured server. Every call of malloc, calloc, realloc,
 * posix_memalign, aligned_alloc, memalign and valloc (operator new calls
 * malloc) adds one to a counter kept in a file of three 64-bit numbers named
 * by ALLOC_COUNT_FILE: allocations, reallocations, frees. The script reads the
 * file before and after a known number of requests; the difference divided by
 * the requests is the count per request. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void __libc_free(void* block);
extern void* __libc_memalign(size_t alignment, size_t size);

static uint64_t early[3];
static uint64_t* counters = early;

__attribute__((constructor)) static void open_counters(void)
{
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (path == NULL)
        return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (ftruncate(fd, sizeof(early)) == 0) {
        void* mapped = mmap(NULL, sizeof(early), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED)
            counters = mapped;
    }
    close(fd);
}

static void count(int which)
{
    __atomic_fetch_add(&counters[which], 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size)
{
    count(0);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    count(0);
    return __libc_calloc(n, size);
}

void* realloc(void* block, size_t size)
{
    count(block == NULL ? 0 : 1);
    return __libc_realloc(block, size);
}

void free(void* block)
{
    if (block != NULL)
        count(2);
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size)
{
    count(0);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    count(0);
    return __libc_memalign(alignment, size);
}

void* valloc(size_t size)
{
    count(0);
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    count(0);
    void* block = __libc_memalign(alignment, size);
    if (block == NULL)
        return 12; /* ENOMEM */
    *out = block;
    return 0;
}
