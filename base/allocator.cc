// The allocator's arena bound (glibc's mallopt; other C libraries keep
// their own defaults).
#include "base/allocator.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

void BoundAllocatorArenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

}  // namespace base
