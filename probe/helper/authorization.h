// The person's proof: an authorization broker that checks an administrator's
// password and hands out a one-shot external form, and `personAuthorized`,
// the helper's check of such a form.
//
// The app asks the broker (the "authorize" request on the helper's socket)
// with the name and password the person typed into its own dialog; the
// broker checks the password with PAM and that the account is a member of
// the administrators' group, and answers 32 random bytes. The app sends
// those bytes with the one request they are for; the helper's check accepts
// them once, within a short lifetime, and never again. No password is kept or
// logged: only the random bytes cross to the helper's check.
//
// Threads: any; the table of live forms is guarded by one lock, never held
// across PAM.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace probe::helper {

// Checks one account's password; the PAM form is pam.h's.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when the password is the account's and the account may log in now.
  virtual bool authenticate(const std::string& user, const std::string& password) = 0;
};

struct BrokerSettings {
  // Members of this group are administrators ("sudo" on Debian).
  std::string adminGroup = "sudo";
  // How long a form stays good for its one request.
  base::Duration lifetime = std::chrono::seconds(60);
  // The most forms alive at once; the oldest goes first.
  std::size_t maxLive = 64;
};

class Broker {
 public:
  static constexpr std::size_t kFormBytes = 32;

  Broker(std::unique_ptr<Authenticator> authenticator, BrokerSettings settings,
         base::Clock& clock = base::SystemClock());

  // A fresh external form for an administrator's name and password, or
  // refused "the name or password is not an administrator's".
  base::Result<std::string> authorize(const std::string& user, const std::string& password);

  // True exactly once for a form authorize made, within its lifetime; false
  // for anything else (any length but 32, unknown, expired, already used).
  bool personAuthorized(std::string_view form);

  // Whether the account is a member of the administrators' group.
  bool isAdmin(const std::string& user) const;

 private:
  const std::unique_ptr<Authenticator> authenticator_;
  const BrokerSettings settings_;
  base::Clock& clock_;
  std::mutex mu_;                                 // guards live_
  std::map<std::string, base::SteadyTime> live_;  // form -> when it expires
};

}  // namespace probe::helper
