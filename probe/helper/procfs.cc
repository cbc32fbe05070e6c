// /proc readers.
#include "probe/helper/procfs.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "probe/helper/nofollow.h"
#include "probe/shared/fields.h"

namespace probe::helper {

namespace {

// Reads process facts from the text files under kProcRoot. readProc fetches one small file of one
// process, statusField and number pick values out of it, and the public functions combine these
// into paths, start times, owners and memory figures. Each call reads afresh except for the boot
// time, which is kept. A process may exit between two reads, so a missing file is an ordinary
// empty result and not an error.
constexpr std::size_t kSmallFile = 64 * 1024;

std::filesystem::path procPath(std::int32_t pid, std::string_view what) {
  return std::filesystem::path(kProcRoot) / std::to_string(pid) / what;
}

std::optional<std::string> readProc(std::int32_t pid, std::string_view what) {
  if (pid <= 0) return std::nullopt;
  // /proc's files report no size; read them whole through a plain read.
  Fd fd(::open(procPath(pid, what).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  // The limit is tested before each read, so the text may pass it by less than one buffer. A
  // longer file is cut short, not refused.
  while (out.size() < kSmallFile) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be the number, so a trailing newline or unit makes it fail; callers trim
  // first.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The value after "Key:" in a status file, its first field.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key,
                                            int field = 0) {
  // For "Uid:\t501\t502", field 0 is "501" and field 1 is "502"; asking for field 2 gives nothing.
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t nl = status.find('\n', at);
    std::string_view line = status.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? status.size() : nl + 1;
    // The size test comes first so that the character after the key exists. Requiring a colon
    // there keeps a key from matching a longer name that starts with it.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    for (int i = 0;; ++i) {
      auto b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(b);
      auto e = rest.find_first_of(" \t");
      if (i == field) return rest.substr(0, e);
      if (e == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(e);
    }
  }
  return std::nullopt;
}

// The boot time in seconds since 1970 (btime of /proc/stat), read once.
std::optional<std::int64_t> bootTime() {
  // A static local is initialised once, even with several threads calling. A failed read is kept
  // as well, so start times then stay unavailable for the life of the process.
  static const std::optional<std::int64_t> btime = []() -> std::optional<std::int64_t> {
    Fd fd(::open((std::filesystem::path(kProcRoot) / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
    auto v = statusField(text, "btime");
    if (!v) {
      // /proc/stat writes "btime 1700000000" (a space, no colon).
      auto at = text.find("\nbtime ");
      if (at == std::string::npos) return std::nullopt;
      // The marker is 7 characters long, so the digits begin at at + 7. If no newline follows, the
      // length is huge and substr stops at the end of the text.
      auto end = text.find('\n', at + 7);
      return number<std::int64_t>(std::string_view(text).substr(at + 7, end - at - 7));
    }
    return number<std::int64_t>(*v);
  }();
  return btime;
}

}  // namespace

std::optional<std::string> pathOf(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the length must come from n. Kernel threads have no
  // executable to link to and give nothing.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> commOf(std::int32_t pid) {
  auto comm = readProc(pid, "comm");
  if (!comm) return std::nullopt;
  // The kernel ends the name with a newline, which is not part of it.
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

std::optional<std::int64_t> startOf(std::int32_t pid) {
  auto stat = readProc(pid, "stat");
  if (!stat) return std::nullopt;
  // The command between the parentheses may hold anything, ")" included.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Fields after the command, from field 3 (state); starttime is field 22.
  auto pieces = fields::split(rest, ' ');
  // pieces[0] is empty (the space after ")"), pieces[1] is field 3.
  constexpr std::size_t kStartIndex = 22 - 2;
  if (pieces.size() <= kStartIndex) return std::nullopt;
  auto ticks = number<std::int64_t>(pieces[kStartIndex]);
  auto btime = bootTime();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !btime || hz <= 0) return std::nullopt;
  // Ticks count from boot. With a boot time of 1700000000, 12345 ticks and 100 ticks a second, the
  // start is 1700000123; the fraction is dropped.
  return *btime + *ticks / hz;
}

std::optional<BsdInfo> bsdInfo(std::int32_t pid) {
  auto status = readProc(pid, "status");
  if (!status) return std::nullopt;
  // The Uid line lists the real, effective, saved and filesystem ids in that order, so field 1 is
  // the effective one.
  auto uid = statusField(*status, "Uid", 1);
  auto ppid = statusField(*status, "PPid");
  auto start = startOf(pid);
  // The result is all or nothing: without a start time the ids are withheld too, and processLine
  // falls back to the elapsed time.
  if (!uid || !ppid || !start) return std::nullopt;
  auto u = number<std::uint32_t>(*uid);
  auto pp = number<std::int32_t>(*ppid);
  if (!u || !pp) return std::nullopt;
  return BsdInfo{*u, *pp, *start};
}

std::optional<Usage> usage(std::int32_t pid) {
  auto status = readProc(pid, "status");
  if (!status) return std::nullopt;
  Usage u;
  // Kernel threads have no memory of their own and no VmRSS line.
  if (auto rss = statusField(*status, "VmRSS")) {
    // The file gives kilobytes and footprint holds bytes: 2048 becomes 2097152, which processes
    // divides by 1024 again for its reply.
    if (auto kb = number<std::uint64_t>(*rss)) u.footprint = *kb * 1024;
  }
  return u;
}

std::map<std::int32_t, JetsamBand> jetsamBands() {
  std::map<std::int32_t, JetsamBand> out;
  for (std::int32_t pid : allPids()) {
    auto adj = readProc(pid, "oom_score_adj");
    if (!adj) continue;
    std::string_view v = *adj;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    // The priority is the kernel's out-of-memory adjustment, which may be negative. The limit is
    // set to -1 for each process.
    if (auto p = number<std::int32_t>(v)) out[pid] = JetsamBand{*p, -1};
  }
  return out;
}

std::vector<std::int32_t> allPids() {
  std::vector<std::int32_t> out;
  std::error_code ec;
  // With ec passed in, a folder that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(kProcRoot, ec)) {
    // Names that are not numbers, such as "self", fail to parse and are passed over.
    if (auto pid = number<std::int32_t>(e.path().filename().native()); pid && *pid > 0) {
      out.push_back(*pid);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string userName(std::uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[16384];
  // getpwuid_r returns 0 for an unknown uid too and leaves found null, so both are tested. The
  // name lies in buf and is copied into the returned string; uid 4242 without an entry gives
  // "4242".
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace probe::helper
