// What the kernel tells of a process, read from /proc: the program path, the
// owner, parent and start time, the memory footprint, the out-of-memory
// band, and the list of every process.
//
// These stand in for the Mac's process-information calls and keep their
// shapes: a failed read gives nothing, never an error. Linux keeps no energy
// count per process, so `usage` has none and "procs" reports no watts here.
//
// Threads: any; nothing is kept between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace probe::helper {

// Where the kernel's process tables are.
inline constexpr std::string_view kProcRoot = "/proc";

struct BsdInfo {
  std::uint32_t uid = 0;  // the effective owner
  std::int32_t ppid = 0;
  std::int64_t start = 0;  // whole seconds since 1970
};

struct Usage {
  std::uint64_t footprint = 0;          // resident bytes
  std::optional<std::uint64_t> energy;  // nanojoules since start; none here
};

struct JetsamBand {
  std::int32_t priority = 0;  // the out-of-memory score adjustment
  std::int32_t limitMB = -1;  // the memory limit, -1 for none
};

// The program path of pid, as the kernel names it; absent when it names
// none (a kernel thread, a process we may not look at, or none at all).
std::optional<std::string> pathOf(std::int32_t pid);
// The process's own short name (comm), which the kernel keeps even when it
// names no program path.
std::optional<std::string> commOf(std::int32_t pid);
// Owner, parent and start time; absent when the process cannot be read.
std::optional<BsdInfo> bsdInfo(std::int32_t pid);
// The start time alone, from the same source as bsdInfo.
std::optional<std::int64_t> startOf(std::int32_t pid);
// The resident footprint; absent when the process cannot be read.
std::optional<Usage> usage(std::int32_t pid);
// The out-of-memory band of every process that tells one.
std::map<std::int32_t, JetsamBand> jetsamBands();
// Every process id, ascending.
std::vector<std::int32_t> allPids();
// The account name of uid, or its number when the user database has none.
std::string userName(std::uint32_t uid);

}  // namespace probe::helper
