// The clock text of records, the listening and working-folder names that
// lsof reports, and `processes`: everything the "procs" action tells about
// every process.
//
// Threads: any; `processes` blocks its caller at least one second (the
// energy interval) and up to three tool time-outs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "probe/helper/tools.h"
#include "probe/shared/json.h"

namespace probe::helper {

// The time of a record line: ISO 8601 in the machine's time zone with its
// offset, to the second ("2026-12-20T14:19:48+01:00", "Z" at offset zero).
std::string now(const base::Clock& clock = base::SystemClock());

inline constexpr auto kToolTimeout = std::chrono::seconds(30);

// lsof's process and name fields for the given selection: pid to names, in
// lsof's order. Any failure of lsof gives an empty map.
std::map<std::int32_t, std::vector<std::string>> lsofNames(const Tools& tools,
                                                           const std::vector<std::string>& args);
// Reads lsof's field output (the "p" and "n" lines).
std::map<std::int32_t, std::vector<std::string>> parseLsofFields(std::string_view out);

// The "procs" action: refused "ps failed: ..." when ps exits non-zero, and
// ps's own failure when it cannot start or runs past its time-out.
base::Result<Json> processes(const Tools& tools, std::int32_t selfPid);

// One process object from one line of ps's output, or nothing for a line
// that is not one (fewer than seven fields, bad numbers) or that is the
// helper or a tool it runs. Exposed for tests.
struct ProcessContext {
  std::int32_t selfPid = 0;
  std::int64_t at = 0;  // seconds since 1970, taken once
  double interval = 1.0;
  std::map<std::int32_t, std::vector<std::string>> listening;
  std::map<std::int32_t, std::vector<std::string>> cwds;
  std::map<std::int32_t, std::uint64_t> firstEnergy;
};
std::optional<Json> processLine(std::string_view line, const ProcessContext& ctx);

// A number rounded to `places` decimals, halves away from zero.
double roundHalfAway(double v, int places);

}  // namespace probe::helper
