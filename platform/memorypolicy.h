// How the toolkit deals with the C library's allocator, in one place.
//
// The plug-ins (Mirelund, Pendrake) run inside a host (Octave, mexrun, the
// calibration window's runtime), whose allocator settings are the host's: they
// change none of them.  They set no mallopt option, free no block on purpose
// to move the library's thresholds, and trim no heap; a test of whether the
// coefficient matrices fit in memory maps its block straight from the system,
// since a block of that size taken from malloc and freed would raise the
// library's threshold for mapping blocks of their own for the whole process.
// Their large work arrays (the matrices, the pixel loop's ring, the plane
// reader's buffers) are taken once per run and reused within it.
//
// Programs of our own that do short bursts of work on every core (coftool's
// validate and sweep) may ask the library to keep what they free for their
// short life: blocks that it maps and unmaps one by one, or heaps that it
// trims, cost every running thread a flush of its address translations each
// time.
#ifndef CALIB_PLATFORM_MEMORYPOLICY_H
#define CALIB_PLATFORM_MEMORYPOLICY_H

#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace memorypolicy {

// Whether a block of bytes can be had now; nothing is kept, and the
// allocator's settings stay as they are.
inline bool CanAllocate(std::size_t bytes) {
    if (bytes == 0) {
        return true;
    }
#if defined(__GLIBC__)
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    munmap(mapped, bytes);
    return true;
#else
    // malloc, not new[]: an array too long for the address space makes new[]
    // throw even in its nothrow form.  Held in a volatile slot: an allocation
    // that is never used may otherwise be left out by the optimiser, and the
    // test with it.
    static void* volatile probe;
    probe = std::malloc(bytes);
    if (probe == nullptr) {
        return false;
    }
    std::free(probe);
    probe = nullptr;
    return true;
#endif
}

// For a program of our own (never a plug-in): keeps freed memory with the
// process instead of giving it back at once.
inline void KeepFreedMemory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 16 << 20);
#endif
}

}  // namespace memorypolicy

#endif
