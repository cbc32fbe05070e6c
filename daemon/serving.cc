// Asking the stations' Wendles which station serves the network's link:
// their wire names, the core door path of the station list, the list's
// serving entry, and one pass over the road rows.
#include "daemon/serving.h"

#include <condition_variable>
#include <deque>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "http/body.h"

namespace dovand {

namespace {

// Drops slashes at both ends and keeps the inner ones: "//a/b/" gives "a/b", and nothing but
// slashes gives an empty view. The result points into s and must not outlive it.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty
// segment, so the result has at least one element. The views point into s.
std::vector<std::string_view> Segments(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find('/');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A JSON field that is absent or null, as a decoder into an optional
// field leaves it.
bool Absent(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

// A field of the wrong type fails the whole answer, while an absent or null one keeps its default.
// Parsing runs with exceptions off, so bad JSON arrives as a discarded value.
std::optional<WireNames> DecodeWireNames(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  WireNames names;
  if (!Absent(doc, "core_root")) {
    if (!doc["core_root"].is_string()) return std::nullopt;
    names.CoreRoot = doc["core_root"].get<std::string>();
  }
  if (!Absent(doc, "core_version")) {
    const auto& v = doc["core_version"];
    if (!v.is_number_integer()) return std::nullopt;
    names.CoreVersion = v.get<int64_t>();
  }
  if (!Absent(doc, "core_systems")) {
    const auto& list = doc["core_systems"];
    if (!list.is_array()) return std::nullopt;
    for (const auto& e : list) {
      // A null entry becomes an empty CoreSystem. Its pattern splits into one empty segment, which
      // cannot equal the first segment of a trimmed tail, so CoreDoorPath passes over it.
      if (e.is_null()) {
        names.CoreSystems.push_back({});
        continue;
      }
      if (!e.is_object()) return std::nullopt;
      CoreSystem sys;
      for (auto [key, field] : {std::pair{"p", &sys.Pattern}, std::pair{"s", &sys.System}}) {
        if (Absent(e, key)) continue;
        if (!e[key].is_string()) return std::nullopt;
        *field = e[key].get<std::string>();
      }
      names.CoreSystems.push_back(std::move(sys));
    }
  }
  return names;
}

// GET url under ctx; the body when the answer is 200 and reads whole.
std::optional<std::string> Get200(const base::Context& ctx, http::Client& client,
                                  const std::string& url) {
  auto req = http::NewRequest("GET", url);
  if (!req) return std::nullopt;
  auto res = client.Do(ctx, *req);
  if (!res) return std::nullopt;
  if (res->status_code != http::kStatusOK) {
    (void)res->body->Close();
    return std::nullopt;
  }
  auto body = http::ReadAll(*res->body, kServingAnswerLimit);
  (void)res->body->Close();
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

std::string CoreDoorPath(const WireNames& names, std::string_view tail) {
  tail = TrimSlashes(tail);
  if (names.CoreRoot.empty() || tail.empty()) return "";
  const auto want = Segments(tail);
  const CoreSystem* best = nullptr;
  size_t best_len = 0, best_literal = 0;
  for (const auto& sys : names.CoreSystems) {
    const auto pattern = Segments(sys.Pattern);
    if (pattern.size() > want.size()) continue;
    size_t literal = 0;
    bool match = true;
    for (size_t i = 0; i < pattern.size() && match; ++i) {
      if (pattern[i] == "*") continue;
      if (pattern[i] != want[i]) match = false;
      ++literal;
    }
    if (!match) continue;
    // Strict comparisons let the earlier entry keep a tie. For "station-wendles", the patterns "*"
    // and "station-wendles" are both one segment long with 0 and 1 literals, so the second wins.
    if (!best || pattern.size() > best_len ||
        (pattern.size() == best_len && literal > best_literal)) {
      best = &sys;
      best_len = pattern.size();
      best_literal = literal;
    }
  }
  // A best match that names no system ends the search; a shorter pattern that does name one is not
  // tried instead.
  if (!best || best->System.empty()) return "";
  std::string_view root = names.CoreRoot;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return fmt::format("{}/{}/v{}/{}", root, best->System, names.CoreVersion, tail);
}

std::string ServingDeviceIn(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  if (Absent(doc, "wendles")) return "";
  const auto& list = doc["wendles"];
  if (!list.is_array()) return "";
  // A field of the wrong type fails the whole list, as a typed decode does.
  std::string found;
  // The walk goes on after a station is found, because a wrongly typed field further down still
  // empties the result.
  for (const auto& e : list) {
    if (e.is_null()) continue;
    if (!e.is_object()) return "";
    std::string id;
    if (!Absent(e, "device_id")) {
      if (!e["device_id"].is_string()) return "";
      id = e["device_id"].get<std::string>();
    }
    std::optional<bool> serving, serves_wendle;
    for (auto [key, field] :
         {std::pair{"serving", &serving}, std::pair{"serves_wendle", &serves_wendle}}) {
      if (Absent(e, key)) continue;
      if (!e[key].is_boolean()) return "";
      *field = e[key].get<bool>();
    }
    // An absent "serving" counts as false and an absent "serves_wendle" as true, so a device id
    // with "serving": true is enough. Testing found keeps the first such entry.
    if (found.empty() && !id.empty() && serving.value_or(false) && serves_wendle.value_or(true))
      found = id;
  }
  return found;
}

WireNamesCache::WireNamesCache(base::Clock* clock, base::Duration ttl)
    : clock_(clock ? *clock : base::SystemClock()), ttl_(ttl) {}

// Age is measured on steady time, so wall clock changes do not affect it. An entry exactly ttl_
// old is already stale, and stays in the map until Store replaces it.
std::optional<WireNames> WireNamesCache::Fresh(int port) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(port);
  if (it == entries_.end() || clock_.Now() - it->second.read_at >= ttl_) return std::nullopt;
  return it->second.names;
}

void WireNamesCache::Store(int port, WireNames names) {
  std::lock_guard lock(mu_);
  entries_[port] = Entry{std::move(names), clock_.Now()};
}

WireNamesCache& ProcessWireNames() {
  static WireNamesCache cache;
  return cache;
}

http::Client ServingClient(base::Clock* clock) {
  http::TransportConfig cfg;
  cfg.clock = clock;
  return http::Client(http::Transport::New(std::move(cfg)), kServingAskTimeout, clock);
}

std::optional<WireNames> WireNamesAt(const base::Context& ctx, http::Client& client, int port,
                                     WireNamesCache& cache) {
  if (auto names = cache.Fresh(port)) return names;
  auto body = Get200(ctx, client, fmt::format("http://127.0.0.1:{}/api", port));
  if (!body) return std::nullopt;
  auto names = DecodeWireNames(*body);
  // Names without a single system count as a failure and are not stored, so the next call asks the
  // station again.
  if (!names || names->CoreSystems.empty()) return std::nullopt;
  cache.Store(port, *names);
  return names;
}

// nullopt means the list could not be fetched; an empty string means a 200 answer came but named
// no device. AskServingOf relies on that difference for the authority.
std::optional<std::string> AskServingAt(const base::Context& ctx, http::Client& client, int port,
                                        WireNamesCache& cache) {
  auto names = WireNamesAt(ctx, client, port, cache);
  if (!names) return std::nullopt;
  const std::string path = CoreDoorPath(*names, "station-wendles");
  if (path.empty()) return std::nullopt;
  auto body = Get200(ctx, client, fmt::format("http://127.0.0.1:{}{}", port, path));
  if (!body) return std::nullopt;
  return ServingDeviceIn(*body);
}

namespace {

// Where the asking tasks leave their answers; room for every one, so no
// task waits to deliver.
struct Answers {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::optional<std::optional<std::string>> authority;
  std::deque<std::optional<std::string>> others;
};

}  // namespace

// Asks all eligible stations at once but weighs the authority's answer first, even if others
// arrive sooner. The others count in order of arrival, not of rows. The result is nullopt when the
// authority gave no answer and no other station named a device.
std::optional<std::string> AskServingOf(const base::Context& ctx, http::Client& client,
                                        const std::vector<frontdoor::Peer>& rows,
                                        const std::string& authority_id, WireNamesCache& cache) {
  auto [asking, cancel] = base::WithCancel(ctx);
  auto answers = std::make_shared<Answers>();
  size_t others = 0;
  bool authority_asked = false;
  std::optional<std::string> result;
  {
    // The group lives in this inner block so that its end joins the tasks while client and cache,
    // which they hold by reference, still exist.
    base::TaskGroup tasks;
    auto ask = [&](int port, bool authority) {
      auto st = tasks.Go("serving ask", [&client, &cache, answers, asking, port, authority] {
        auto got = AskServingAt(asking, client, port, cache);
        std::lock_guard lock(answers->mu);
        if (authority)
          answers->authority = std::move(got);
        else
          answers->others.push_back(std::move(got));
        answers->cv.notify_all();
      });
      // A task that could not start will not deliver, so the caller must not wait for it.
      return static_cast<bool>(st);
    };
    for (const auto& row : rows) {
      // A row of the authority stops here even when it is not asked, for want of a port or as a
      // duplicate, so it cannot also count among the others. An empty authority_id matches no row.
      if (!authority_id.empty() && row.DeviceID == authority_id) {
        if (row.Port > 0 && !authority_asked) authority_asked = ask(row.Port, true);
        continue;
      }
      if (row.Self || !row.Through.empty() || row.Port < 1) continue;
      if (ask(row.Port, false)) ++others;
    }
    // Every task delivers (a cancelled request fails at once), so these
    // waits end.
    std::unique_lock lock(answers->mu);
    if (authority_asked) {
      answers->cv.wait(lock, [&] { return answers->authority.has_value(); });
      // The outer optional says the task has delivered, the inner one whether the station
      // answered. An empty string is a result too, and keeps the loop below from running.
      if (*answers->authority) result = **answers->authority;
    }
    // Counting the answers taken ends the loop when nobody names a device. With two others
    // answering "" and then "dev-b", the first is dropped and the second ends it.
    for (size_t taken = 0; !result && taken < others;) {
      answers->cv.wait(lock, [&] { return !answers->others.empty(); });
      auto got = std::move(answers->others.front());
      answers->others.pop_front();
      ++taken;
      if (got && !got->empty()) result = std::move(got);
    }
    // Tasks need this mutex to deliver. Holding it into the group's join would leave both sides
    // waiting for each other.
    lock.unlock();
    // The requests still running are abandoned; the group joins them.
    cancel();
  }
  return result;
}

}  // namespace dovand
