// The helper's replies and record lines.
#include "probe/helper/service.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "probe/helper/procfs.h"
#include "probe/shared/policy.h"
#include "probe/shared/text.h"

namespace probe::helper {

namespace {

// Answers requests as JSON text and writes a record line for actions, grant changes and refused
// erasures. An action passes from the request text through the policy table, the stored grants and
// the root check before it is carried out, and a failure at any step becomes a refusal sentence
// used in both the record and the reply. Grants are read from the store for each request, so a
// change made on one connection counts at once on the others. The services share that store, and
// its grants lock covers both changing the grants and erasing them.
constexpr std::size_t kArgMaxCharacters = 160;
constexpr std::size_t kSaidMaxCharacters = 200;
constexpr std::string_view kByPerson = "the person (admin password)";
constexpr std::string_view kNeedsPassword =
    "giving a grant needs the person's admin password in macOS's own dialog";
constexpr std::string_view kForgetNeedsPassword =
    "erasing the record needs the person's admin password";

// A missing key and a value that is not a string both give nothing. The view points into the
// request, which must outlive it.
std::optional<std::string_view> text(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

// A refusal gives its bare reason; another error gives its general text.
std::string sentence(const base::Error& e) {
  if (const Refused* r = base::As<Refused>(e)) return r->why;
  return e.text();
}

}  // namespace

Json callerFacts(std::int32_t pid, std::uint32_t uid) {
  auto program = pathOf(pid);
  return Json{{"pid", pid}, {"uid", uid}, {"program", program ? *program : std::string("?")}};
}

// The fields common to the record lines. The caller adds the outcome (ok with said or refused) and
// appends the line.
Json Service::entry(std::string_view action, std::string by) const {
  Json e = Json::object();
  e["at"] = settings_.now();
  e["action"] = action;
  e["by"] = std::move(by);
  e["caller"] = caller_;
  return e;
}

Json Service::statusReply() const {
  Json grants = settings_.store->grants();
  Json given = Json::object();
  // Lists each known grant, also those the file does not mention, so a reader need not tell a
  // missing grant from one that is off.
  for (Grant g : Grant::allCases()) given[std::string(g.rawValue())] = Policy::allows(grants, g);
  Json actions = Json::array();
  for (const auto& a : Policy::kActions) {
    actions.push_back(Json{
        {"name", a.name}, {"grant", a.grant.rawValue()}, {"arg", a.takesArg}, {"what", a.what}});
  }
  Json r = Json::object();
  r["ok"] = true;
  r["version"] = Probe::kVersion;
  r["root"] = settings_.isRoot();
  r["grants"] = std::move(given);
  auto at = grants.find("at");
  // Null when the file holds no time, as before the first grant change.
  r["granted_at"] = at != grants.end() ? *at : Json(nullptr);
  r["record"] = Probe::kRecordPath;
  r["actions"] = std::move(actions);
  return r;
}

std::string Service::status() const { return JSON::string(statusReply()); }

// Performs one action, or refuses it with a reason. The record line is begun before anything is
// decided, so an unknown action or a refused one is recorded as well.
std::string Service::perform(std::string_view requestText) const {
  const Json request = JSON::object(requestText);
  const std::string action(text(request, "action").value_or(""));
  const auto arg = text(request, "arg");
  Json e = entry(action, Policy::cleanBy(text(request, "by")));
  // Only the recorded copy is shortened; the action itself gets the whole argument.
  if (arg) e["arg"] = firstCharacters(*arg, kArgMaxCharacters);

  // The checks run from the request outwards: is the action known and its argument accepted, is
  // its grant given, may this process do it. The first failure ends the chain, and act is reached
  // only when they all pass.
  auto result = [&]() -> base::Result<Json> {
    auto row = Policy::action(action, arg);
    if (!row) return std::unexpected(row.error());
    // Set before the grant is checked, so a refusal for want of it still records which grant was
    // needed.
    e["grant"] = row->grant.rawValue();
    if (!Policy::allows(settings_.store->grants(), row->grant)) {
      return refuse(fmt::format(
          "the person has not given the \u201c{}\u201d grant on this Mac \u2014 only they give it, "
          "in Wendle Probe",
          row->grant.rawValue()));
    }
    if (!settings_.isRoot() && row->grant == Grant::act && Probe::kPrivileged) {
      return refuse("the probe's daemon is not running as root");
    }
    return act(*row, arg, settings_.actions);
  }();

  if (!result) {
    const std::string why = sentence(result.error());
    e["ok"] = false;
    e["refused"] = why;
    settings_.store->append(e);
    return JSON::string(Json{{"ok", false}, {"action", action}, {"refused", why}});
  }
  Json reply = std::move(*result);
  auto said = reply.find("said");
  e["ok"] = true;
  // The record keeps at most 200 characters of the action's own text, or an empty text when it has
  // none; the reply carries it whole.
  e["said"] = said != reply.end() && said->is_string()
                  ? firstCharacters(said->get_ref<const std::string&>(), kSaidMaxCharacters)
                  : std::string();
  settings_.store->append(e);
  // Set last, so these two values replace any the action put under the same keys.
  reply["ok"] = true;
  reply["action"] = action;
  return JSON::string(reply);
}

std::string Service::record(std::int64_t count) const {
  Json lines = Json::array();
  for (auto& l : settings_.store->lastRecords(count)) lines.push_back(std::move(l));
  return JSON::string(
      Json{{"ok", true}, {"path", Probe::kRecordPath}, {"lines", std::move(lines)}});
}

// Gives or takes grants and replies with the full status. The lock is held until that status has
// been built, so the reply cannot show another connection's later change.
std::string Service::setGrants(std::string_view requestText, std::string_view authorization) const {
  const Json request = JSON::object(requestText);
  // One grant change at a time, from reading grants.json to replacing it.
  std::lock_guard lock(settings_.store->grantsLock());
  Json grants = settings_.store->grants();
  Json e = entry("grant", Policy::cleanBy(text(request, "by")));
  Json changes = Json::object();
  for (Grant g : Grant::allCases()) {
    auto it = request.find(g.rawValue());
    // Only known grant names with a true or false value count. Other keys, and values such as 1 or
    // "true", are ignored and do not reach the file.
    if (it != request.end() && it->is_boolean()) changes[std::string(g.rawValue())] = *it;
  }
  e["arg"] = JSON::string(changes);

  for (Grant g : Grant::allCases()) {
    auto it = changes.find(g.rawValue());
    // Only turning on a grant that is off needs the password. Turning one off, or asking again for
    // one already on, passes without it.
    if (it == changes.end() || !it->get<bool>() || Policy::allows(grants, g)) continue;
    if (!settings_.personAuthorized(authorization)) {
      e["ok"] = false;
      e["refused"] = kNeedsPassword;
      settings_.store->append(e);
      return JSON::string(Json{{"ok", false}, {"refused", kNeedsPassword}});
    }
    e["by"] = kByPerson;
    break;  // one authorization covers every change of the request
  }

  if (!grants.is_object()) grants = Json::object();
  // Merged into what was read, so grants the request does not name keep their values.
  for (const auto& [key, value] : changes.items()) grants[key] = value;
  grants["at"] = settings_.now();
  // This takes the grants lock a second time on the same thread, which works because the mutex is
  // recursive.
  if (auto written = settings_.store->writeGrants(grants); !written) {
    const std::string why = sentence(written.error());
    e["ok"] = false;
    e["refused"] = why;
    settings_.store->append(e);
    return JSON::string(Json{{"ok", false}, {"refused", why}});
  }
  std::vector<std::string> said;
  for (Grant g : Grant::allCases()) {
    said.push_back(fmt::format("{}: {}", g.rawValue(), Policy::allows(grants, g) ? "on" : "off"));
  }
  e["ok"] = true;
  e["said"] = base::Join(said, ", ");
  settings_.store->append(e);
  return status();
}

// Erases both folders once the person is proven. A refusal is recorded like any other, but the
// erasure itself goes only to the system log, because append would create the folders and the
// record again.
std::string Service::forget(std::string_view authorization) const {
  if (!settings_.personAuthorized(authorization)) {
    Json e = entry("forget", "unproven");
    e["ok"] = false;
    e["refused"] = kForgetNeedsPassword;
    settings_.store->append(e);
    return JSON::string(Json{{"ok", false}, {"refused", kForgetNeedsPassword}});
  }
  {
    // Keeps the erasure from running in the middle of a grants write, which makes its temporary
    // file in the same folder.
    std::lock_guard lock(settings_.store->grantsLock());
    std::error_code ec;
    std::filesystem::remove_all(settings_.store->supportDir(), ec);
    std::filesystem::remove_all(settings_.store->logDir(), ec);
  }
  settings_.store->log("the person uninstalled Wendle Probe: grants and record erased");
  return JSON::string(Json{{"ok", true}, {"said", "grants and record erased"}});
}

}  // namespace probe::helper
