// "procs": ps for the table, lsof for ports and working folders, /proc for
// the rest.
#include "probe/helper/processes.h"

#include <charconv>
#include <cmath>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "probe/helper/procfs.h"
#include "probe/helper/run.h"
#include "probe/shared/model.h"
#include "probe/shared/policy.h"
#include "probe/shared/text.h"

namespace probe::helper {

namespace {

// Builds the process table in two passes over the energy counters, with the slow tools run between
// them. processes takes first readings, runs ps and then lsof twice, and waits until at least a
// second has gone by. It then has processLine turn each line of ps into an object, using the lsof
// maps and the clock held in ProcessContext, and adds memory, priority and power itself. A value
// that cannot be read becomes null or is left out, while a line without valid ids is dropped.
constexpr std::size_t kCommandMaxCharacters = 2000;
constexpr std::size_t kToolMessageCharacters = 300;

template <class T>
std::optional<T> integer(std::string_view s) {
  // from_chars does not accept a leading plus, so it is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> decimal(std::string_view s) {
  double v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which JSON numbers cannot express.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // Empty lines are dropped, so callers may look at a line's first character without a check.
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string now(const base::Clock& clock) { return base::FormatRFC3339Local(clock.WallNow()); }

double roundHalfAway(double v, int places) {
  double scale = std::pow(10.0, places);
  // std::round takes halves away from zero: 0.125 at 2 places becomes 12.5, then 13, then 0.13,
  // and -0.125 gives -0.13.
  return std::round(v * scale) / scale;
}

std::map<std::int32_t, std::vector<std::string>> parseLsofFields(std::string_view out) {
  std::map<std::int32_t, std::vector<std::string>> names;
  std::int32_t pid = -1;
  for (auto line : lines(out)) {
    if (line.front() == 'p') {
      auto v = integer<std::int32_t>(line.substr(1));
      // A process line that cannot be read resets pid, so the names after it are not credited to
      // the process before. "p42", "n*:80", "n*:443" give 42 the names "*:80" and "*:443".
      pid = v ? *v : -1;
    } else if (line.front() == 'n' && pid >= 1) {
      names[pid].emplace_back(line.substr(1));
    }
  }
  return names;
}

std::map<std::int32_t, std::vector<std::string>> lsofNames(const Tools& tools,
                                                           const std::vector<std::string>& args) {
  // -n and -P turn off host and port name lookups, so ports are printed as numbers.
  std::vector<std::string> all = {"-nP", "-w", "-F", "pn"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run(tools.lsof, all, kToolTimeout);
  // Only a run without a result gives the empty map. The exit status is not looked at, and
  // whatever was printed is parsed.
  if (!r) return {};
  return parseLsofFields(r->out);
}

std::optional<Json> processLine(std::string_view line, const ProcessContext& ctx) {
  // Six fields separated by runs of spaces, then the command with its own
  // spaces kept.
  std::vector<std::string_view> f;
  std::string_view rest = line;
  // For "42 1 501 2048 0.5 01:10 /bin/cat  a" the six fields end at "01:10", and the command keeps
  // both spaces before "a".
  while (f.size() < 6) {
    auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(b);
    auto e = rest.find(' ');
    if (e == std::string_view::npos) return std::nullopt;  // nothing after the sixth
    f.push_back(rest.substr(0, e));
    rest.remove_prefix(e + 1);
  }
  auto b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view command = rest.substr(b);

  auto pid = integer<std::int32_t>(f[0]);
  auto ppid = integer<std::int32_t>(f[1]);
  std::optional<std::uint32_t> uid;
  // integer would drop a plus sign and accept "+501", so a signed uid is refused before it gets
  // there.
  if (f[2].front() != '+' && f[2].front() != '-') uid = integer<std::uint32_t>(f[2]);
  if (!pid || !ppid || !uid) return std::nullopt;
  // The parent check also leaves out the helper's direct children, such as the running ps.
  if (*pid == ctx.selfPid || *ppid == ctx.selfPid) return std::nullopt;

  Json p = Json::object();
  p["pid"] = *pid;
  p["ppid"] = *ppid;
  p["uid"] = *uid;
  p["user"] = userName(*uid);
  auto path = pathOf(*pid);
  p["path"] = path ? Json(*path) : Json(nullptr);
  p["command"] = firstCharacters(command, kCommandMaxCharacters);
  auto rss = integer<std::int64_t>(f[3]);
  p["rss_kb"] = rss ? Json(*rss) : Json(nullptr);
  auto cpu = decimal(f[4]);
  p["cpu_pct"] = cpu ? Json(*cpu) : Json(nullptr);
  auto elapsed = Policy::seconds(f[5]);
  p["elapsed_s"] = elapsed ? Json(*elapsed) : Json(nullptr);
  // The start time from /proc is preferred. Without it the start is counted back from the clock:
  // at 1000 with 70 seconds elapsed gives 930.
  if (auto info = bsdInfo(*pid)) {
    p["started_at"] = info->start;
  } else if (elapsed) {
    p["started_at"] = ctx.at - *elapsed;
  } else {
    p["started_at"] = nullptr;
  }
  auto cwd = ctx.cwds.find(*pid);
  p["cwd"] =
      cwd != ctx.cwds.end() && !cwd->second.empty() ? Json(cwd->second.front()) : Json(nullptr);
  // The set sorts the ports and merges repeats, as when a process listens on one port over both
  // IPv4 and IPv6.
  std::set<std::int64_t> ports;
  if (auto l = ctx.listening.find(*pid); l != ctx.listening.end()) {
    for (const auto& name : l->second) {
      if (auto port = Policy::port(name)) ports.insert(*port);
    }
  }
  p["listens"] = Json(std::vector<std::int64_t>(ports.begin(), ports.end()));
  return p;
}

base::Result<Json> processes(const Tools& tools, std::int32_t selfPid) {
  using Steady = std::chrono::steady_clock;
  const auto t0 = Steady::now();
  // These readings come right after t0 and before any tool runs, so the tools' running time counts
  // towards the interval.
  std::map<std::int32_t, std::uint64_t> firstEnergy;
  for (auto pid : allPids()) {
    if (auto u = usage(pid); u && u->energy) firstEnergy[pid] = *u->energy;
  }
  auto ps =
      run(tools.ps, {"-axww", "-o", "pid=,ppid=,uid=,rss=,pcpu=,etime=,command="}, kToolTimeout);
  if (!ps) return std::unexpected(ps.error());
  if (ps->status != 0) {
    return refuse("ps failed: " + trimWhiteSpace(firstCharacters(ps->err, kToolMessageCharacters)));
  }
  ProcessContext ctx;
  ctx.selfPid = selfPid;
  ctx.listening = lsofNames(tools, {"-iTCP", "-sTCP:LISTEN"});
  ctx.cwds = lsofNames(tools, {"-d", "cwd"});
  auto bands = jetsamBands();
  auto elapsed = Steady::now() - t0;
  // If the tools took 0.3 s, this sleeps for the other 0.7 s; if they took longer than a second,
  // there is no wait.
  if (elapsed < std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::seconds(1) - elapsed);
  ctx.interval = std::max(1.0, std::chrono::duration<double>(Steady::now() - t0).count());
  ctx.at = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  ctx.firstEnergy = std::move(firstEnergy);

  Json list = Json::array();
  for (auto line : lines(ps->out)) {
    auto p = processLine(line, ctx);
    if (!p) continue;
    std::int32_t pid = (*p)["pid"];
    if (auto band = bands.find(pid); band != bands.end()) {
      (*p)["jetsam_priority"] = band->second.priority;
      (*p)["jetsam_limit_mb"] = band->second.limitMB;
    }
    if (auto u = usage(pid)) {
      (*p)["footprint_kb"] = u->footprint / 1024;
      auto first = ctx.firstEnergy.find(pid);
      // The counters are unsigned, so a lower second reading, possible when a pid is reused, would
      // wrap to a huge difference. Such a process gets no watts.
      if (u->energy && first != ctx.firstEnergy.end() && *u->energy >= first->second) {
        // A rise of 3,000,000,000 is 3 joules, which over 1.5 s gives 2 watts.
        double joules = static_cast<double>(*u->energy - first->second) / 1e9;
        (*p)["watts"] = roundHalfAway(joules / ctx.interval, 3);
      }
    }
    list.push_back(std::move(*p));
  }
  Json result = Json::object();
  // The count must be read before the list is moved into the result.
  result["said"] = std::to_string(list.size()) + " processes";
  result["processes"] = std::move(list);
  result["at"] = ctx.at;
  result["watts_over_s"] = roundHalfAway(ctx.interval, 2);
  return result;
}

}  // namespace probe::helper
