// The process's heap allocator settings, applied once by a program's main
// before it starts threads.
//
// glibc's malloc gives each thread that allocates an arena of its own (up to
// eight per core), and an arena keeps the pages of its busiest moment: a
// node moving bulk traffic has a dozen threads (the device's readers and
// crypto workers, the stack's thread, the connection threads), each arena
// holding its own peak of packet buffers, so the resident set rises with
// every new thread's burst and does not come down. Bounding the arenas lets
// the threads share the free memory of each other's past bursts.
#pragma once

namespace base {

// The most arenas the process's threads share.
inline constexpr int kMallocArenas = 2;

// Bounds the allocator's arenas to kMallocArenas; the environment's
// MALLOC_ARENA_MAX, when set, still wins. Call before any thread starts.
void BoundAllocatorArenas();

}  // namespace base
