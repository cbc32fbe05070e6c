// Reading and writing files at paths that others may have tampered with: the
// file at the path itself is never a symbolic link we follow, and reads are
// bounded. Internal to the helper.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace probe::helper {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens path for reading without following a link at the path itself.
Fd openNoFollow(const std::filesystem::path& path, int extraFlags = 0);

// Up to max bytes of a regular file, read from its start, or (fromTail) its
// last max bytes. Nothing when the path is missing, a link, not a regular
// file or unreadable.
std::optional<std::string> readNoFollow(const std::filesystem::path& path, std::size_t max,
                                        bool fromTail = false);
std::optional<std::string> readFd(int fd, std::size_t max, bool fromTail = false);

// Makes a folder with its parents, then opens the folder itself (never a link
// in its place) and gives it the owner, group and mode. Errors are ignored.
void ensureFolder(const std::filesystem::path& dir, uid_t uid, gid_t gid, mode_t mode);

}  // namespace probe::helper
