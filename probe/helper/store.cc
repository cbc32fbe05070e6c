// grants.json and record.jsonl under the helper's root.
#include "probe/helper/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "probe/helper/nofollow.h"
#include "probe/shared/model.h"
#include "probe/shared/text.h"

namespace probe::helper {

namespace {

// Keeps the grants file and the record under one root, using file descriptors that refuse a link
// at the file's own path. Grants are replaced whole through a temporary file and a rename, so a
// reader sees the old text or the new, never a part. Record lines are added at the end of their
// file and copied to the log sink, and reads of the record take only its tail. Both writers first
// call ensureDirs, so they also work after the folders have been erased.
constexpr uid_t kRootUid = 0;
constexpr gid_t kWheelGid = 0;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kGrantsTmpName = ".grants.json.tmp";

// A write may take only part of the data, so the loop goes on from where it stopped. A result of
// zero counts as failure, since retrying it could loop forever.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The leading slash must go first, because joining an absolute path would discard the root. With
// root /tmp/t, /Library/Logs becomes /tmp/t/Library/Logs.
std::filesystem::path underRoot(const std::filesystem::path& root, std::string_view macPath) {
  std::filesystem::path p(macPath);
  return root / p.relative_path();
}

void systemLog(std::string_view line) {
  // One identity for the process: subsystem and category, as the log shows it.
  static const bool opened = [] {
    ::openlog("com.zelt.probe[daemon]", LOG_PID, LOG_DAEMON);
    return true;
  }();
  (void)opened;
  ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

// An empty sink is replaced by the system log, so log can call it without a check.
Store::Store(std::filesystem::path root, LogSink log)
    : root_(std::move(root)), log_(log ? std::move(log) : LogSink(systemLog)) {}

std::filesystem::path Store::supportDir() const { return underRoot(root_, Probe::kSupportDir); }
std::filesystem::path Store::logDir() const { return underRoot(root_, Probe::kLogDir); }
std::filesystem::path Store::grantsPath() const { return underRoot(root_, Probe::kGrantsPath); }
std::filesystem::path Store::recordPath() const { return underRoot(root_, Probe::kRecordPath); }

void Store::ensureDirs() const {
  ensureFolder(supportDir(), kRootUid, kWheelGid, kFolderMode);
  ensureFolder(logDir(), kRootUid, kWheelGid, kFolderMode);
}

Json Store::grants() const {
  auto text = readNoFollow(grantsPath(), kGrantsMaxBytes + 1);
  // The extra byte asked for above shows an oversized file, which then counts as no grants, not as
  // a cut text to parse.
  if (!text || text->size() > kGrantsMaxBytes) return Json::object();
  return JSON::object(*text);
}

base::Status Store::writeGrants(const Json& g) {
  std::lock_guard lock(grantsMu_);
  ensureDirs();
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // file in one step.
  const std::filesystem::path tmp = supportDir() / kGrantsTmpName;
  const std::string content = JSON::string(g) + "\n";
  // A fresh file of our own: never a link or a file someone left for us to
  // write through. A temporary file a failed rename left behind is removed
  // (unlink takes a link away, not what it points at) and made anew.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, kFileMode);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) {
    fd = ::open(tmp.c_str(), flags, kFileMode);
  }
  if (fd < 0) return refuse("could not write the grants");
  // A failed change of owner counts only when running as root; another user, as in a test, cannot
  // give files to root.
  bool ok = ::fchown(fd, kRootUid, kWheelGid) == 0 || ::geteuid() != 0;
  // The mode is set again because the umask may have narrowed the one given to open. The sync
  // comes before the rename, so a crash should not leave the final name on unwritten data.
  ok = ok && ::fchmod(fd, kFileMode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  // The close stands first so that it runs even when an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return refuse("could not write the grants");
  }
  if (::rename(tmp.c_str(), grantsPath().c_str()) != 0) {
    return refuse(fmt::format("could not write the grants ({})", errno));
  }
  return base::Ok();
}

// The line and its line feed go out in one append-mode write, so lines from several threads do not
// overwrite each other. The log copy is made even when the file cannot be opened.
void Store::append(const Json& entry) const {
  ensureDirs();
  const std::string line = JSON::string(entry) + "\n";
  int fd = ::open(recordPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  kFileMode);
  if (fd >= 0) {
    (void)::fchown(fd, kRootUid, kWheelGid);
    (void)::fchmod(fd, kFileMode);
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
  }
  log(std::string_view(line).substr(0, line.size() - 1));
}

std::vector<Json> Store::lastRecords(std::int64_t n) const {
  // A count of 0 or less reads as 1, and 9000 reads as 500.
  const std::int64_t k = std::clamp<std::int64_t>(n, 1, kMaxRecords);
  Fd fd = openNoFollow(recordPath());
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  auto tail = readFd(fd.get(), kRecordTailBytes, /*fromTail=*/true);
  if (!tail) return {};
  std::string_view text = *tail;
  // Read from the middle of the file: the first piece is the end of a line
  // whose start lies before the tail.
  if (static_cast<std::size_t>(st.st_size) > kRecordTailBytes) {
    auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Empty lines are skipped and do not use up the count.
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t first = lines.size() > static_cast<std::size_t>(k) ? lines.size() - k : 0;
  std::vector<Json> out;
  out.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    out.push_back(JSON::object(validUtf8(lines[i])));
  }
  return out;
}

void Store::log(std::string_view line) const { log_(line); }

}  // namespace probe::helper
