// The global operator new and delete, counting. Kept apart from the code
// measured so that the compiler does not see the malloc behind the new it
// pairs with delete.
#include "bench/syncer/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocs{0};

}  // namespace

namespace syncer::bench {

long Allocations() { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace syncer::bench

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
