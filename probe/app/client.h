// Everything the app does with the system and with its privileged helper:
// the helper's registration with the launcher, one request to the helper
// per connection, the person's administrator password before a grant is
// given or the probe is uninstalled, and the app's own signing team.
//
// Every operation answers one JSON object, the one the command line prints
// and the window shows; failures of the launcher, of the person's proof and
// of the helper's socket become answers, never errors.
//
// `ask` opens a connection to the helper's socket for each request, checks
// that the process at the other end runs the helper signed by the team
// (identifier "com.zelt.probe.daemon"), sends the request and waits for its
// one reply within a time-out, so a helper that never answers cannot hold
// the app; without a reply the answer is the unreachable one.
//
// The person's proof: the person types an administrator's name and password
// (`Person`: the window's dialog or the terminal); the helper's broker checks
// them (the "authorize" request, on its own connection) and gives a one-shot
// 32-byte form, which crosses as the authorization bytes of the one request
// it is for. The password lives only until the broker has answered.
//
// Threads: none of its own; every call is synchronous on the caller's
// thread (the main thread, for the command line and the window alike).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "probe/app/registration.h"
#include "probe/shared/json.h"
#include "probe/shared/model.h"
#include "probe/shared/wire.h"

namespace probe {

// What the person typed; the password is wiped when it goes.
struct Credentials {
  std::string user;
  std::string password;

  Credentials() = default;
  Credentials(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  Credentials(Credentials&&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();
};

// The one who is asked for an administrator's password.
class Person {
 public:
  virtual ~Person() = default;
  // Shows the prompt and asks for a name and password; nothing when the
  // person cancels or cannot be asked. again is empty at the first try and
  // says why the last try failed at the next.
  virtual std::optional<Credentials> askPassword(std::string_view prompt,
                                                 std::string_view again) = 0;
};

class Client {
 public:
  // How often the person may try a name and password for one request.
  static constexpr int kPasswordTries = 3;

  // One request to the helper and its reply's text, within the time-out.
  using Transport =
      std::function<base::Result<std::string>(const wire::Request&, base::Duration timeout)>;
  // The launcher's service for the helper's property list, made anew for
  // each use.
  using ServiceFactory = std::function<std::unique_ptr<DaemonService>()>;

  struct Settings {
    base::Duration askTimeout = std::chrono::seconds(30);
    base::Duration performTimeout = std::chrono::seconds(630);
    // The app's folder ("path" of the status) and its running executable,
    // whose signature tells the app's own team.
    std::filesystem::path bundle;
    std::filesystem::path executable;
    std::filesystem::path teamKey;
  };

  // person may be null: then no password can be given.
  Client(Settings settings, ServiceFactory daemon, Transport transport, Person* person);

  // The transport over the helper's socket: the helper must be signed as
  // "com.zelt.probe.daemon" by the team whose key file is teamKey (read for
  // each request).
  static Transport socketTransport(std::filesystem::path socket, std::filesystem::path teamKey);

  // "not_registered", "enabled", "requires_approval", "not_found".
  static std::string registrationWord(ServiceStatus status);
  std::string registration() const;

  // One request, its reply as a JSON object (empty for a reply that is not
  // one), or the unreachable answer.
  Json ask(const wire::Request& request) const;
  // The helper's five requests.
  Json daemonStatus() const { return ask({"status", "", ""}); }
  Json perform(const std::string& request) const { return ask({"perform", request, ""}); }
  Json record(std::int64_t count) const { return ask({"record", std::to_string(count), ""}); }

  // {"ok": false, "unreachable": true, "refused": "the probe's daemon did
  // not answer" and, when given, " (why)"}.
  static Json unreachable(std::optional<std::string> why);

  // The signing team of the running executable, when its signature is the
  // team's (checked with the team key).
  std::optional<std::string> ownTeam() const;

  Json status() const;

  // The person's one-shot proof for one request: 32 bytes, or nothing when
  // the person cancels, cannot be asked, or never gives a name and password
  // the broker accepts.
  struct Proof {
    std::string data;
    ~Proof();
  };
  std::optional<Proof> askPerson(std::string_view prompt) const;

  Json setGrant(Grant grant, bool on, bool dialog, std::string_view by) const;
  Json registerHelper(bool openSettings) const;
  // Shows the person where they approve the app's daemons.
  void openSettings() const { (void)daemon_()->openSettings(); }
  // Erases the helper's data (with the person's password, while the helper
  // is enabled) and unregisters it. "ok" is true only when both steps that
  // ran succeeded; "said" tells each, "next" is given only on success.
  Json uninstall() const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  ServiceFactory daemon_;
  Transport transport_;
  Person* person_;
};

}  // namespace probe
