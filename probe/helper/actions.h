// The eight actions of the policy's table, performed on this machine.
//
// `act` runs one row after the service has accepted the name, the argument's
// presence, the person's grant and (for "act" rows) root. It keeps no state
// and writes nothing of its own: each action reads the system, or changes it
// through a signal or one of the system's tools run under its time-out.
//
// Threads: any; a call blocks for as long as its action takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "probe/helper/tools.h"
#include "probe/shared/json.h"
#include "probe/shared/model.h"

namespace probe::helper {

struct ActionSettings {
  // Where the Mac's folders lie (the panic reports' among them).
  std::filesystem::path root = "/";
  Tools tools;
  // The helper's own pid, which "signal" never ends.
  std::int32_t selfPid = 0;
};

inline constexpr auto kPowerTimeout = std::chrono::seconds(20);
inline constexpr auto kPurgeTimeout = std::chrono::seconds(300);
inline constexpr auto kLogsTimeout = std::chrono::seconds(600);

// The action's result (at least "said"), or refused; a tool that cannot
// start fails with the system's error.
base::Result<Json> act(const ProbeAction& action, std::optional<std::string_view> arg,
                       const ActionSettings& settings);

}  // namespace probe::helper
