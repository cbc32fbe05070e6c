// Counts every allocation of the process: the benchmark's replacement of
// the global operator new (alloc_count.cc) adds one per call.
#pragma once

namespace syncer::bench {

long Allocations();

}  // namespace syncer::bench
