// The helper's registration with the system's launcher: whether the launcher
// runs the daemon that this copy of the app carries, and the steps that
// change it.
//
// `DaemonService` is what the app's client asks of the launcher for one
// property-list name: its status (not registered, awaiting the person's
// approval, enabled, or not found in this copy of the app), register,
// unregister, and "open settings", where the person approves. The client
// obtains one anew for each use; nothing is cached.
//
// `RegistrationDirectory` is the form over the launcher's registration
// directory (a setting):
//
//   <plistDir>/<name>                   the property list this copy carries
//   <registrationDir>/<name>            registered: a copy of that list
//   <registrationDir>/approved/<name>   the person's approval of it
//
// Registering copies the list in (atomically); the launcher runs it once it
// is approved. The approval mark is the person's, written on the settings
// side (`approve`); unregistering removes both. "Open settings" runs a
// configured command, program and arguments as given, without a shell.
//
// Threads: none of its own; every call is synchronous on the caller's
// thread and reads the files anew.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace probe {

enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound };

// The launcher's service for one daemon property list.
class DaemonService {
 public:
  virtual ~DaemonService() = default;

  virtual ServiceStatus status() const = 0;
  // Asks the launcher to run the daemon; the person may still have to
  // approve it (status requiresApproval afterwards).
  virtual base::Status registerService() = 0;
  // The launcher no longer runs the daemon. Unregistering what is not
  // registered succeeds.
  virtual base::Status unregisterService() = 0;
  // Shows the person the place where they approve the app's daemons.
  virtual base::Status openSettings() = 0;
};

class RegistrationDirectory : public DaemonService {
 public:
  // Where the launcher looks for registrations unless told otherwise.
  static constexpr std::string_view kDefaultRegistrationDir = "/etc/wendle-probe/launch-daemons";
  // The largest property list that is copied in.
  static constexpr size_t kMaxPlistBytes = 1 << 20;

  struct Settings {
    // The folder of this copy of the app that carries its daemons'
    // property lists.
    std::filesystem::path plistDir;
    std::filesystem::path registrationDir{kDefaultRegistrationDir};
    // The program (looked up on PATH when it has no slash) and its
    // arguments, run for "open settings" and waited for; it is expected to
    // hand the settings over to the desktop and return. Empty: none is set.
    std::vector<std::string> settingsCommand;
  };

  // name is a plain file name ending in ".plist" (the daemon's property
  // list); any other name is never found and cannot be registered.
  RegistrationDirectory(std::string name, Settings settings);

  ServiceStatus status() const override;
  base::Status registerService() override;
  base::Status unregisterService() override;
  base::Status openSettings() override;

  // The person's approval, as the settings side records it.
  base::Status approve();

 private:
  bool nameIsPlain() const;
  std::filesystem::path bundled() const { return settings_.plistDir / name_; }
  std::filesystem::path registered() const { return settings_.registrationDir / name_; }
  std::filesystem::path approval() const { return settings_.registrationDir / "approved" / name_; }

  std::string name_;
  Settings settings_;
};

}  // namespace probe
