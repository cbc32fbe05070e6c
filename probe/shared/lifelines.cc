// The signals the probe sends and the rules on what ending a process would
// break.
#include "probe/shared/policy.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "probe/shared/fields.h"
#include "probe/shared/text.h"

namespace probe::Policy {

namespace {

// Linux keeps a process's own name to 15 bytes.
constexpr size_t kOwnNameMax = 15;

// The lifeline named `name`; with `ownName` the name is the process's own,
// which may be a longer lifeline name cut short.
template <size_t N>
const Lifeline* findLifeline(const std::array<Lifeline, N>& table, std::string_view name,
                             bool ownName) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const Lifeline& l) {
    if (l.name == name) return true;
    // A name that fills all 15 bytes may have lost its tail, so it also matches a longer lifeline
    // that begins with it: "systemd-journal" would match an entry "systemd-journald". A shorter
    // name was not cut and has to be equal in full.
    return ownName && name.size() == kOwnNameMax && l.name.size() > kOwnNameMax &&
           l.name.starts_with(name);
  });
  return it == table.end() ? nullptr : &*it;
}

// Compares plain text prefixes, so a directory entry needs its trailing "/": "/usr/bin" would also
// match "/usr/binary/x".
template <size_t N>
bool inDirs(const std::array<std::string_view, N>& dirs, std::string_view path) {
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](std::string_view dir) { return path.starts_with(dir); });
}

}  // namespace

// Reads "812:TERM" or "812:TERM:5000" from left to right and refuses at the first bad piece. Only
// the form is checked here; whether the process may be ended is wouldBreak's question.
base::Result<SignalTarget> signalTarget(std::string_view text) {
  // Empty pieces are kept, so "812:TERM:" has three and is refused for its empty start time
  // instead of passing as a target without one.
  const std::vector<std::string_view> pieces = fields::split(text, ':');
  if (pieces.size() != 2 && pieces.size() != 3) {
    return refuse("signal takes <pid>:<TERM|INT|HUP|KILL>[:<start>], not " + quoted(text));
  }

  // No sign is accepted, which keeps out negative pids, read by kill(2) as process groups. 0 does
  // pass here; wouldBreak answers it as the kernel.
  const auto pid = fields::digits(pieces[0], std::numeric_limits<std::int32_t>::max());
  if (!pid) return refuse("not a pid: " + quoted(pieces[0]));

  const auto sig = std::find_if(kSignals.begin(), kSignals.end(),
                                [&](const Signal& s) { return s.name == pieces[1]; });
  if (sig == kSignals.end()) {
    std::vector<std::string_view> names;
    for (const Signal& s : kSignals) names.push_back(s.name);
    std::sort(names.begin(), names.end());
    return refuse(
        fmt::format("not a signal here: {} — only {}", quoted(pieces[1]), fmt::join(names, ", ")));
  }

  std::optional<std::int64_t> start;
  if (pieces.size() == 3) {
    start = fields::digits(pieces[2], std::numeric_limits<std::int64_t>::max());
    if (!start) return refuse("not a start time: " + quoted(pieces[2]));
  }
  return SignalTarget{static_cast<std::int32_t>(*pid), sig->number, std::string(sig->name), start};
}

// Gives the reason to leave the process alone, or nullopt when it may be ended. The first match
// wins, so the order matters: the fixed pids and the lifelines hold for every owner, the later
// checks only for root and system accounts.
std::optional<std::string> wouldBreak(const ProcessFacts& process, std::int32_t selfPid,
                                      const SystemAccounts& accounts) {
  const std::int32_t pid = process.pid;
  // A missing path and an empty one are treated alike from here on. The view points into
  // `process`.
  const std::string_view path = process.path ? std::string_view(*process.path) : "";
  const std::string_view name = fields::lastComponent(path);
  const std::string owner =
      process.uid == 0 ? "root" : fmt::format("system account {}", process.uid);

  if (pid <= 0) return fmt::format("pid {} is the kernel: the Mac stops", pid);
  if (pid == 1) return "pid 1 is launchd, the first process: the Mac stops";
  if (pid == selfPid) return fmt::format("{} is the probe itself", pid);

  // Without a path the process's own name is all there is to go by.
  const bool byOwnName = path.empty();
  const std::string_view lifelineName = byOwnName ? std::string_view(process.name) : name;
  const Lifeline* lifeline = findLifeline(kLifelines, lifelineName, byOwnName);
  if (!lifeline) lifeline = findLifeline(kLinuxLifelines, lifelineName, byOwnName);
  if (lifeline) {
    return fmt::format("{} is {} — {}; the probe never ends it", pid, lifeline->name,
                       lifeline->reason);
  }

  // A person's own process may be ended.
  if (!accounts.isSystem(process.uid)) return std::nullopt;

  if (path.starts_with("/Library/SystemExtensions/")) {
    return fmt::format(
        "{} is {}, a system extension macOS runs for root (a network, VPN or disk extension): "
        "ending it can cut the Mac off its network; the probe never ends it",
        pid, name);
  }
  // The endable names are exempt from the directory check: root's mds under /System/ reaches the
  // last return and may be ended.
  const auto ends = endable();
  const bool mayEnd = std::find(ends.begin(), ends.end(), name) != ends.end();
  if (!mayEnd && (inDirs(kOsDirs, path) || inDirs(kLinuxOsDirs, path))) {
    return fmt::format(
        "{} is {}, macOS's own service run by {}: ending it can stop the Mac or a part the person "
        "relies on, and macOS restarts what it needs by itself",
        pid, path, owner);
  }
  // An empty path begins with no directory, so it passed the checks above. A person's process
  // without a path was already let through.
  if (path.empty()) {
    return fmt::format(
        "{} has no program path macOS will name, and runs as {}: the probe ends only what it can "
        "name",
        pid, owner);
  }
  // What remains is a system account's program outside the listed directories, or an endable one.
  return std::nullopt;
}

}  // namespace probe::Policy
