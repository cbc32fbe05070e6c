// Bounded, link-refusing file access for the helper's own files.
#include "probe/helper/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace probe::helper {

// Opens paths without following a link in the last component, then works on the open descriptor,
// so a later swap of the path cannot change what is read or given a new owner. readNoFollow joins
// openNoFollow and readFd, and ensureFolder opens its folder the same way. A descriptor has one
// owner: assignment closes the one already held before taking over the other's, which is left at
// -1.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd openNoFollow(const std::filesystem::path& path, int extraFlags) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; readFd then turns such
    // a file away by its type.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

std::optional<std::string> readFd(int fd, std::size_t max, bool fromTail) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t offset = 0;
  if (fromTail && static_cast<std::size_t>(st.st_size) > max) {
    // With 100 bytes in the file and max 30, reading starts at offset 70.
    offset = st.st_size - static_cast<off_t>(max);
  }
  std::string out;
  char buf[64 * 1024];
  while (out.size() < max) {
    std::size_t want = std::min(sizeof buf, max - out.size());
    ssize_t n = ::pread(fd, buf, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::optional<std::string> readNoFollow(const std::filesystem::path& path, std::size_t max,
                                        bool fromTail) {
  Fd fd = openNoFollow(path);
  if (!fd) return std::nullopt;
  return readFd(fd.get(), max, fromTail);
}

void ensureFolder(const std::filesystem::path& dir, uid_t uid, gid_t gid, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The folder itself, not whatever a link in its place points at.
  Fd fd = openNoFollow(dir, O_DIRECTORY);
  if (!fd) return;
  (void)::fchown(fd.get(), uid, gid);
  (void)::fchmod(fd.get(), mode);
}

}  // namespace probe::helper
