// Small helpers of the process: buffers for datasets, the heap primed for
// the library, and the CPUs the process may run on.
#include "util.h"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Size and alignment of one transparent huge page on x86-64.  Buffers of at
// least this size are mapped from the kernel rather than taken from calloc
// (but in sanitizer builds, below).
#define HUGE_PAGE_SIZE ((size_t)2 << 20)

// Builds with the address sanitizer take every buffer from the sanitizer's
// allocator: only there do its red zones catch a read past a dataset, and
// its allocation limit stand for a machine short of memory.
#ifdef FTS_ADDRESS_SANITIZER
#define HEAP_BUFFERS_ONLY 1
#endif

// Heap faulted in at once before the library starts (primeHeap).
#define PRIMED_HEAP_SIZE ((size_t)1 << 20)

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Whether a buffer of `size` bytes is a huge-page mapping rather than a
// block of the heap.
static bool isMapped(size_t size)
{
#ifdef HEAP_BUFFERS_ONLY
    (void)size;
    return false;
#else
    return size >= HUGE_PAGE_SIZE;
#endif
}

// Length of the mapping that holds a buffer of `size` bytes, a huge page or
// more: whole huge pages.  The caller keeps `size` far from SIZE_MAX.
static size_t mappedLength(size_t size)
{
    return (size + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
}

// A zero-filled buffer of `size` bytes for a dataset, owned by the record it
// is attached to and released by clearDataset.  A size of 0 still gives a
// real allocation, since the HDF5 library refuses a null read buffer.
// Returns NULL when the memory cannot be had.
//
// Small buffers come from calloc, and so does every buffer of a sanitizer
// build.  Otherwise a buffer of a huge page or more (the image stream,
// hundreds of MB) is an anonymous mapping, zero-filled by the kernel,
// aligned to 2 MiB, rounded up to whole huge pages and advised for
// transparent huge pages.  The dataset read then faults it in with a few
// hundred huge pages instead of tens of thousands of small ones, which
// otherwise cost as much as writing all the images, and the image writes that
// copy out of it miss the TLB far less.  The rounding costs less than 2 MiB
// and spares up to 511 small-page faults at the tail.  Where the kernel has
// no huge page to give, the mapping stays in small pages.
void *allocBuffer(size_t size)
{
    void *buf = NULL;
    char *span = (char *)MAP_FAILED;
    char *start;
    size_t span_len;
    size_t len;

    if (!isMapped(size)) {
        buf = calloc(size != 0 ? size : 1, 1);
        goto exit_func;
    }
    // No memory holds this much; refused before the rounding below wraps.
    if (size > SIZE_MAX - 2 * HUGE_PAGE_SIZE) {
        goto exit_func;
    }

    // Map one huge page more than needed, then cut the span down to the
    // first 2 MiB boundary and the length rounded up to whole huge pages.
    len = mappedLength(size);
    span_len = len + HUGE_PAGE_SIZE;
    span = (char *)mmap(NULL, span_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == (char *)MAP_FAILED) {
        goto exit_func;
    }
    start = (char *)(((uintptr_t)span + HUGE_PAGE_SIZE - 1) & ~(uintptr_t)(HUGE_PAGE_SIZE - 1));
    if (start > span) {
        munmap(span, (size_t)(start - span));
    }
    if (start + len < span + span_len) {
        munmap(start + len, (size_t)(span + span_len - (start + len)));
    }
    // Only advice: a kernel without transparent huge pages ignores it.
    madvise(start, len, MADV_HUGEPAGE);
    buf = start;

exit_func:
    return buf;
}

// Give back a buffer of allocBuffer, which must be passed the same size.
void releaseBuffer(void *buf, size_t size)
{
    if (!isMapped(size)) {
        free(buf);
    } else {
        munmap(buf, mappedLength(size));
    }
}

// Fault in, with one call, the heap the HDF5 library is about to take.
// Opening a product allocates some 1 MiB in small blocks and one table of
// half a MiB, which the library clears; fresh from the kernel, every page
// of it costs a page fault on first touch, a few hundred in all, and on a
// virtual machine a fault costs tens of microseconds: a good part of a run
// on a small product.  So large blocks (below a huge page; larger buffers
// are mapped by allocBuffer) are taken from the heap, the heap is not given
// back below twice this size, and one block of PRIMED_HEAP_SIZE is
// allocated, populated and freed for the library to reuse.  Only advice:
// a kernel without MADV_POPULATE_WRITE (before 5.14) faults as before.
// Sanitizer builds leave their allocator alone, as do builds made without
// it (FTS_NO_HEAP_PRIMING) to measure what it gains.
void primeHeap()
{
#if !defined(HEAP_BUFFERS_ONLY) && !defined(FTS_NO_HEAP_PRIMING)
    char *block;
    uintptr_t first;
    uintptr_t last;

    mallopt(M_MMAP_THRESHOLD, (int)HUGE_PAGE_SIZE);
    mallopt(M_TRIM_THRESHOLD, (int)(2 * HUGE_PAGE_SIZE));
    block = (char *)malloc(PRIMED_HEAP_SIZE);
    if (block == NULL) {
        return;
    }
    first = ((uintptr_t)block + 4095) & ~(uintptr_t)4095;
    last = ((uintptr_t)block + PRIMED_HEAP_SIZE) & ~(uintptr_t)4095;
    madvise((void *)first, last - first, MADV_POPULATE_WRITE);
    free(block);
    block = NULL;
#endif
}

// The number of CPUs this process may run on (its affinity mask, which a
// Slurm allocation or a cgroup's CPU set narrows), or 0 where that cannot
// be asked.
int usableCpus()
{
    cpu_set_t set;

    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 0;
    }
    return CPU_COUNT(&set);
}

// The CPUs this process is to use, where it shares them with others
// (setCpuShare), 0 where it does not.
static int g_cpu_share = 0;

// Use `cpus` CPUs (a worker of fts_cam_dump_all: its share of the
// command's); 0 for every usable one.
void setCpuShare(int cpus)
{
    g_cpu_share = cpus;
}

// The CPUs this process is to keep busy with its threads: its share where
// one was set, else every usable one (0 where that cannot be asked).
int cpuShare()
{
    return g_cpu_share > 0 ? g_cpu_share : usableCpus();
}

// Seconds of the monotonic clock.
double monotonicSeconds()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
