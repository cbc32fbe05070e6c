// Where this copy of the app finds its helper and the system's launcher:
// the helper's socket, the signing team's key, the launcher's registration
// directory and the app's own folder.
//
// The values are settings of the platform layers under the app (the Mac
// fixes them in the system); each has a default and may be set from the
// environment:
//
//   WENDLE_PROBE_SOCKET             the helper's socket
//   WENDLE_PROBE_TEAM_KEY           the key file "TEAM base64-public-key"
//   WENDLE_PROBE_REGISTRATION_DIR   the launcher's registration directory
//   WENDLE_PROBE_SETTINGS_COMMAND   "open settings": a program and its
//                                   arguments, split at spaces
//   WENDLE_PROBE_ASK_TIMEOUT        the patience for one reply of the
//                                   helper (a duration, "30s"); an action's
//                                   reply is waited for at least
//                                   kPerformTimeout
//
// The app's folder is the folder of its executable: it carries the
// helper's property list under "Library/LaunchDaemons".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "probe/app/registration.h"

namespace probe {

struct AppSettings {
  static constexpr std::string_view kDefaultSocket = "/run/wendle-probe/com.zelt.probe.daemon.sock";
  static constexpr std::string_view kDefaultTeamKey = "/etc/wendle-probe/team.key";
  // Where the app's folder carries the daemons' property lists.
  static constexpr std::string_view kPlistFolder = "Library/LaunchDaemons";
  // One reply of the helper, and one action's (the longest action, erasing
  // logs, may take 600 s).
  static constexpr auto kAskTimeout = std::chrono::seconds(30);
  static constexpr auto kPerformTimeout = std::chrono::seconds(630);

  std::filesystem::path socket{kDefaultSocket};
  std::filesystem::path teamKey{kDefaultTeamKey};
  // The running executable and the app's folder (its parent).
  std::filesystem::path executable;
  std::filesystem::path bundle;
  RegistrationDirectory::Settings registration;
  base::Duration askTimeout = kAskTimeout;
  base::Duration performTimeout = kPerformTimeout;

  // The defaults, the running executable's folder and the environment's
  // values. A malformed time-out keeps its default.
  static AppSettings fromEnvironment();
};

}  // namespace probe
