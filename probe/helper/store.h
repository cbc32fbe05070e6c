// The helper's two files: grants.json (which grants the person gave) and
// record.jsonl (one line for every use, refusal and administrative step).
//
// Store owns both files and their folders. The service and the retirement
// decide what goes in; the entry prepares the folders at start. Every path
// lies under a root (a setting: "/" in the shipped helper, a temporary folder
// in tests), so the Mac's own paths stay the system's texts. Every record line
// is also copied to the system log through the store's log sink.
//
// Threads: any. Record lines are single append-mode writes; grant writes are
// serialized on grantsLock(), which the service also holds over a whole
// read-change-write of the grants so two changes never undo each other.
// Nothing here follows a symbolic link at a file's own path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "probe/shared/json.h"

namespace probe::helper {

// A path of the Mac's layout ("/Library/Logs/Wendle Probe") placed under root.
std::filesystem::path underRoot(const std::filesystem::path& root, std::string_view macPath);

// The system log: the subsystem "com.zelt.probe", category "daemon". Writes
// one line to syslog(3) under that identity.
void systemLog(std::string_view line);

class Store {
 public:
  using LogSink = std::function<void(std::string_view line)>;

  // The most grants.json may hold; a larger file reads as no grants.
  static constexpr std::size_t kGrantsMaxBytes = 1 << 20;
  // How much of the record's end lastRecords reads: far more than 500 lines
  // of the sizes the helper writes, and a bound on what a swollen record
  // costs each read.
  static constexpr std::size_t kRecordTailBytes = 4 << 20;
  static constexpr std::int64_t kMaxRecords = 500;

  explicit Store(std::filesystem::path root = "/", LogSink log = systemLog);

  // Makes both folders (and their parents) and puts each back to
  // root:wheel 0755. Never fails.
  void ensureDirs() const;
  // grants.json's object, or an empty object when it is missing, unreadable,
  // too large, not JSON or not an object.
  Json grants() const;
  // Replaces grants.json with exactly g (compact, keys sorted, one line
  // feed). Refused "could not write the grants" or "could not write the
  // grants (<errno>)".
  base::Status writeGrants(const Json& g);
  // Appends one record line and copies it to the system log. Never fails
  // towards the caller.
  void append(const Json& entry) const;
  // The last n lines (n within 1 to 500), oldest first; a line that is not a
  // JSON object reads as an empty object in its place.
  std::vector<Json> lastRecords(std::int64_t n) const;
  // One line to the system log alone.
  void log(std::string_view line) const;

  // Held over every read-change-write of the grants (and by writeGrants).
  std::recursive_mutex& grantsLock() { return grantsMu_; }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path supportDir() const;
  std::filesystem::path logDir() const;
  std::filesystem::path grantsPath() const;
  std::filesystem::path recordPath() const;

 private:
  const std::filesystem::path root_;
  const LogSink log_;
  // Guards the temporary file's name and the rename: one grants write at a
  // time. Recursive so the service can hold it across its own writeGrants.
  std::recursive_mutex grantsMu_;
};

}  // namespace probe::helper
