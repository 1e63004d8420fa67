// Memory for the track stores straight from the system, so that a store that is
// dropped goes back to the system at once, and a way to make the C library give
// back what freed heap blocks still hold. One implementation per system
// (pages_posix.cc, pages_windows.cc). Thread-safe.
#pragma once

#include <cstddef>

namespace lyravale::library {

// A block of at least `bytes` bytes, zero-filled, aligned to a page; nullptr when
// the system has no memory for it.
void* allocatePages(std::size_t bytes);

// Gives back a block from allocatePages(); `bytes` is the size it was asked for.
void freePages(void* block, std::size_t bytes);

// Asks the C library's heap to return the free memory it keeps to the system
// (after a scan, whose temporary buffers and previous index are gone). Costs a walk
// over the heap's free lists; call it from the scanner, not from a request.
void returnFreeMemory();

// Lowers the calling thread's scheduling priority for good, so that it runs on
// what the other threads leave idle: the rescan must not slow down the requests.
// On Linux the threads it starts afterwards inherit the lower priority; on
// Windows they start at the normal one.
void lowerThreadPriority();

}  // namespace lyravale::library
