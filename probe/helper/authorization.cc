// The broker's table of one-shot forms, and the administrators' group.
#include "probe/helper/authorization.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/encoding.h"
#include "probe/shared/model.h"

namespace probe::helper {

Broker::Broker(std::unique_ptr<Authenticator> authenticator, BrokerSettings settings,
               base::Clock& clock)
    : authenticator_(std::move(authenticator)), settings_(std::move(settings)), clock_(clock) {}

bool Broker::isAdmin(const std::string& user) const {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The record's strings live in buf, which must outlast found. An entry too large for the buffer
  // makes the call fail, and the account then counts as no administrator.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  group gr{};
  group* g = nullptr;
  std::vector<char> gbuf(65536);
  if (::getgrnam_r(settings_.adminGroup.c_str(), &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g) {
    return false;
  }
  // Checked separately because a group's member list usually omits accounts that have it as their
  // primary group.
  if (found->pw_gid == g->gr_gid) return true;
  for (char** m = g->gr_mem; m && *m; ++m) {
    if (user == *m) return true;
  }
  return false;
}

base::Result<std::string> Broker::authorize(const std::string& user, const std::string& password) {
  // The order matters: the authenticator is asked only for a non-empty name and password of an
  // administrator. All four failures share one message, so the answer does not tell which applied.
  if (user.empty() || password.empty() || !isAdmin(user) ||
      !authenticator_->authenticate(user, password)) {
    return refuse("the name or password is not an administrator's");
  }
  std::string form = base::RandomBytes(kFormBytes);
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  std::erase_if(live_, [&](const auto& kv) { return kv.second <= now; });
  while (live_.size() >= settings_.maxLive) {
    // Every form gets the same lifetime, so the earliest expiry marks the oldest form.
    auto oldest = std::min_element(live_.begin(), live_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    live_.erase(oldest);
  }
  live_[form] = now + settings_.lifetime;
  return form;
}

bool Broker::personAuthorized(std::string_view form) {
  if (form.size() != kFormBytes) return false;
  std::lock_guard lock(mu_);
  auto it = live_.find(std::string(form));
  if (it == live_.end()) return false;
  // A form made at 0 s with a lifetime of 60 s passes at 59 s and fails at 60 s. It is erased
  // either way.
  const bool fresh = clock_.Now() < it->second;
  live_.erase(it);  // one request only, whatever it was
  return fresh;
}

}  // namespace probe::helper
