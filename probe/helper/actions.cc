// panics, panic, power, purge, end, logs, procs and signal.
#include "probe/helper/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "probe/helper/nofollow.h"
#include "probe/helper/plist.h"
#include "probe/helper/processes.h"
#include "probe/helper/procfs.h"
#include "probe/helper/run.h"
#include "probe/helper/store.h"
#include "probe/shared/fields.h"
#include "probe/shared/pidfd.h"
#include "probe/shared/policy.h"
#include "probe/shared/text.h"

namespace probe::helper {

namespace {

constexpr std::size_t kToolMessageCharacters = 300;

// The cut comes before the trim, so white space at the ends counts toward the 300 and the result
// can be shorter than that.
std::string toolMessage(std::string_view text) {
  return trimWhiteSpace(firstCharacters(text, kToolMessageCharacters));
}

std::filesystem::path panicDir(const ActionSettings& s) {
  return underRoot(s.root, Policy::kPanicDir);
}

// A folder that cannot be opened sets ec and yields an empty listing, so the answer is "no kernel
// panic reports" and not an error.
base::Result<Json> panics(const ActionSettings& s) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(panicDir(s), ec)) {
    std::string name = e.path().filename().string();
    if (Policy::isPanicName(name)) names.push_back(std::move(name));
  }
  // Descending order by name; the directory itself gives its entries in no particular order.
  std::sort(names.begin(), names.end(), std::greater<>());
  Json reports = Json::array();
  for (const auto& name : names) {
    struct stat st {};
    // Stays null when the entry vanished since the listing or is no regular file; such an entry is
    // still listed by name.
    Json bytes = nullptr;
    // The entry itself: a link's target is not a report of this folder.
    if (::lstat((panicDir(s) / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      bytes = static_cast<std::int64_t>(st.st_size);
    }
    reports.push_back(Json{{"name", name}, {"bytes", bytes}});
  }
  Json r = Json::object();
  r["said"] = names.empty() ? std::string("no kernel panic reports")
                            : fmt::format("{} kernel panic report(s)", names.size());
  r["reports"] = std::move(reports);
  return r;
}

base::Result<Json> panic(std::string_view arg, const ActionSettings& s) {
  // The path serves only as the policy's check of the name. The file itself is opened below by
  // that name, relative to the folder's descriptor.
  auto path = Policy::panicPath(arg);
  if (!path) return std::unexpected(path.error());
  // Only a regular file that lies in the reports folder itself: never a
  // link (it could hand any file root reads to a "see" holder), a device or
  // a pipe.
  Fd dir = openNoFollow(panicDir(s), O_DIRECTORY);
  Fd fd;
  if (dir) {
    // Opening relative to dir keeps the lookup in the folder already opened, even if its path is
    // replaced meanwhile. O_NONBLOCK matters for a pipe without a writer, where a plain open would
    // hang before the type check below could refuse it.
    fd = Fd(::openat(dir.get(), std::string(arg).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  struct stat st {};
  // The type is read from the open descriptor, so the file that was checked is the very file that
  // is read.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(fmt::format("no panic report {}", arg));
  }
  auto bytes = readFd(fd.get(), static_cast<std::size_t>(Policy::kPanicMaxBytes));
  std::string text = bytes ? *bytes : std::string();
  Json r = Json::object();
  // The size counts the bytes as read, before validUtf8, so it can differ from the length of
  // "text".
  r["said"] = fmt::format("panic report {} ({} bytes)", arg, text.size());
  r["text"] = validUtf8(text);
  return r;
}

base::Result<Json> power(const ActionSettings& s) {
  if (s.tools.powermetrics.empty()) return refuse("powermetrics answered no property list");
  auto r = run(s.tools.powermetrics,
               {"-n", "1", "-i", "1000", "--samplers", "cpu_power,gpu_power,ane_power,thermal",
                "-f", "plist"},
               kPowerTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->status != 0) return refuse("powermetrics failed: " + toolMessage(r->err));
  std::string out = r->out;
  // Null bytes are removed wherever they occur, so that the parser gets only the property list's
  // text.
  std::erase(out, '\0');
  auto plist = parsePlist(out);
  const auto* top = plist ? std::get_if<Value::Dict>(&plist->v) : nullptr;
  if (!top) return refuse("powermetrics answered no property list");
  Value::Dict processor;
  if (auto it = top->find("processor"); it != top->end()) {
    // A "processor" that is missing or no dictionary leaves this one empty. The sample still
    // succeeds, just without power figures.
    if (const auto* d = std::get_if<Value::Dict>(&it->second.v)) processor = *d;
  }
  Json power = Json::object();
  // Each key gains a suffix in the answer: "cpu_power" becomes "cpu_power_mw". A figure the sample
  // lacks is left out, not given as zero, so readers must expect absent keys.
  for (std::string key : {"cpu_power", "gpu_power", "ane_power", "combined_power"}) {
    if (auto it = processor.find(key); it != processor.end()) {
      power[key + "_mw"] = JSON::safe(it->second);
    }
  }
  if (auto it = top->find("thermal_pressure"); it != top->end()) {
    power["thermal_pressure"] = JSON::safe(it->second);
  }
  return Json{{"said", "one powermetrics sample"}, {"power", std::move(power)}};
}

// Three failures stay apart: no tool configured, a run that gave no result (its error is passed
// on), and a tool that ran but exited with a nonzero status, whose message is quoted.
base::Result<Json> purge(const ActionSettings& s) {
  if (s.tools.purge.empty()) return refuse("purge failed: this system has no purge tool");
  auto r = run(s.tools.purge, {}, kPurgeTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->status != 0) return refuse("purge failed: " + toolMessage(r->err));
  return Json{{"said", "file cache purged"}};
}

base::Result<Json> logs(const ActionSettings& s) {
  if (s.tools.log.empty()) return refuse("log erase --ttl failed: this system has no log tool");
  auto r = run(s.tools.log, s.tools.logArgs, kLogsTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->status != 0) {
    // A failing tool may explain itself on standard output, so that text is used when the error
    // output is empty.
    return refuse("log erase --ttl failed: " +
                  firstCharacters(r->err.empty() ? r->out : r->err, kToolMessageCharacters));
  }
  return Json{{"said", "os_log data past its keep time erased"}};
}

// A handle on a process taken before its facts are read, and the start time
// it had then. A signal goes through the handle, and only while the pid
// still names a process of that start: a pid given to another process meanwhile
// is never hit.
struct Handle {
  Fd pidfd;
  std::optional<std::int64_t> start;

  // The descriptor is opened before the start time is read. If the process dies in between and its
  // pid is reused, the start belongs to the newcomer but the descriptor still means the old
  // process, so the send fails instead of hitting the newcomer. A pid of 0 or below gets no
  // descriptor.
  static Handle of(std::int32_t pid) {
    Handle h;
    if (pid > 0) h.pidfd = Fd(pidfdOpen(pid));
    if (h.pidfd) h.start = startOf(pid);
    return h;
  }
  // 0, or the errno of the failed send (ESRCH when the process is gone).
  int send(std::int32_t pid, int sig) const {
    if (!pidfd) return ESRCH;
    // A start that could not be read counts as gone. With a start of 100 in the handle and 250
    // read now, the pid has passed to another process and nothing is sent.
    if (!start || startOf(pid) != start) return ESRCH;
    return pidfdSignal(pidfd.get(), sig) == 0 ? 0 : errno;
  }
};

base::Result<Json> end(std::string_view arg, const ActionSettings&) {
  Handle handle;
  auto target = Policy::endable(arg, [&](std::int32_t pid) {
    // The handle is taken inside the lookup, before the path is read, so a process that takes over
    // the pid after this point cannot receive the signal on the strength of the old path.
    handle = Handle::of(pid);
    return pathOf(pid);
  });
  if (!target) return std::unexpected(target.error());
  if (int e = handle.send(target->pid, SIGTERM)) {
    return refuse(fmt::format("could not end {} (errno {})", target->pid, e));
  }
  return Json{{"said", fmt::format("ended {} ({}); launchd restarts it", target->pid,
                                   fields::lastComponent(target->path))}};
}

base::Result<Json> signal(std::string_view arg, const ActionSettings& s) {
  auto target = Policy::signalTarget(arg);
  if (!target) return std::unexpected(target.error());
  const std::int32_t pid = target->pid;
  // Must come before bsdInfo and pathOf: the facts judged below then cannot lead to a signal for a
  // process that took the pid later.
  Handle handle = Handle::of(pid);
  auto info = bsdInfo(pid);
  // Without the owner's facts every branch here refuses; only the wording differs. The uid of 0
  // merely fills the field. The policy's reason is given when a path is known or the pid is 0 or
  // 1; otherwise a missing path means no such process.
  if (!info) {
    auto path = pathOf(pid);
    Policy::ProcessFacts facts{pid, path, 0, commOf(pid).value_or("")};
    auto reason = Policy::wouldBreak(facts, s.selfPid);
    if (reason && (path || pid == 0 || pid == 1)) return refuse(*reason);
    if (!path) return refuse(fmt::format("no process {}", pid));
    return refuse(
        fmt::format("the probe cannot read who owns {} here, so it does not end it", pid));
  }
  // The start in the argument is optional. When given, it ties the request to the process the
  // person saw: a request for start 100 is refused if the pid now has start 250.
  if (target->start && *target->start != info->start) {
    return refuse(fmt::format("{} is now another process: it started at {}, not {} — look again",
                              pid, info->start, *target->start));
  }
  auto path = pathOf(pid);
  Policy::ProcessFacts facts{pid, path, info->uid, commOf(pid).value_or("")};
  if (auto reason = Policy::wouldBreak(facts, s.selfPid)) return refuse(*reason);
  if (int e = handle.send(pid, target->signal)) {
    return refuse(fmt::format("could not signal {} (errno {})", pid, e));
  }
  // An empty path is treated like a missing one: the label falls back to, say, "pid 77", and
  // "path" is null in the answer.
  const bool named = path && !path->empty();
  std::string label =
      named ? std::string(fields::lastComponent(*path)) : fmt::format("pid {}", pid);
  Json r = Json::object();
  r["said"] = fmt::format("sent {} to {} ({}, uid {})", target->name, pid, label, info->uid);
  r["pid"] = pid;
  r["signal"] = target->name;
  r["path"] = named ? Json(*path) : Json(nullptr);
  r["uid"] = info->uid;
  r["started_at"] = info->start;
  return r;
}

}  // namespace

// A missing argument becomes an empty string, which the handlers that take one pass to the
// policy's own check. A name that matches no row is refused, so a new action in the table also
// needs its line here.
base::Result<Json> act(const ProbeAction& action, std::optional<std::string_view> arg,
                       const ActionSettings& settings) {
  const std::string_view a = arg.value_or("");
  const std::string_view name = action.name;
  if (name == "panics") return panics(settings);
  if (name == "panic") return panic(a, settings);
  if (name == "power") return power(settings);
  if (name == "purge") return purge(settings);
  if (name == "end") return end(a, settings);
  if (name == "logs") return logs(settings);
  if (name == "procs") return processes(settings.tools, settings.selfPid);
  if (name == "signal") return signal(a, settings);
  return refuse("no such action");
}

}  // namespace probe::helper
