// The app's settings from its executable's place and the environment.
#include "probe/app/settings.h"

#include <cstdlib>
#include <sstream>

#include "base/text.h"

namespace probe {

namespace {

// Builds the app's settings from the running executable's path, then lets environment variables
// replace single values. A variable that is set but empty counts as unset, so the default stays.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

AppSettings AppSettings::fromEnvironment() {
  AppSettings s;
  std::error_code ec;
  // With ec, a failed read gives an empty path instead of an exception.
  s.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  s.bundle = s.executable.parent_path();
  s.registration.plistDir = s.bundle / kPlistFolder;
  if (const char* v = env("WENDLE_PROBE_SOCKET")) s.socket = v;
  if (const char* v = env("WENDLE_PROBE_TEAM_KEY")) s.teamKey = v;
  if (const char* v = env("WENDLE_PROBE_REGISTRATION_DIR")) s.registration.registrationDir = v;
  if (const char* v = env("WENDLE_PROBE_SETTINGS_COMMAND")) {
    std::istringstream words(v);
    // Splits at white space only; quotes have no meaning, so an argument cannot contain a space.
    for (std::string w; words >> w;) s.registration.settingsCommand.push_back(w);
  }
  if (const char* v = env("WENDLE_PROBE_ASK_TIMEOUT")) {
    if (auto d = base::ParseDuration(v); d && *d > base::Duration::zero()) {
      s.askTimeout = *d;
      // A short time-out lowers askTimeout alone, never performTimeout below kPerformTimeout.
      s.performTimeout = std::max<base::Duration>(*d, kPerformTimeout);
    }
  }
  return s;
}

}  // namespace probe
