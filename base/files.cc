// Atomic replacement, create-once and capped reads on POSIX calls.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"

namespace base {

namespace {

// errno as Go prints it: the C library's text with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// "<op> <path>: <errno text>", wrapping the sentinel a caller may test for.
Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), ErrnoText(err));
  if (err == ENOENT) return Error::Make(std::move(text), {ErrNotExist});
  if (err == EEXIST) return Error::Make(std::move(text), {ErrExist});
  return Error(std::move(text));
}

// Closes a descriptor once, at the latest when the guard goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own failure (a delayed write error).
  int Close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::filesystem::path DirOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Makes a rename or link in dir durable.
Status SyncDir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open directory", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync directory", dir, errno));
  return Ok();
}

// A temporary file beside path holding data with mode, written and synced.
// On success returns its path; on failure nothing is left behind.
Result<std::filesystem::path> WriteTemp(const std::filesystem::path& path, std::string_view data,
                                        mode_t mode) {
  const std::filesystem::path dir = DirOf(path);
  const std::string base = path.filename().string();
  std::filesystem::path tmp;
  int fd = -1;
  // A dot name ending in ".tmp": hidden from listings that pick files by
  // their extension. Random names cannot collide in practice; the loop only
  // guards against a leftover of the same name.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.{}.tmp", base, HexEncode(RandomBytes(6)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(PathError("create a temporary file for", path, errno));
  Fd file(fd);
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, err));
  };
  if (int err = WriteAll(file.get(), data)) return fail("write", err);
  if (::fchmod(file.get(), mode) != 0) return fail("chmod", errno);
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  if (int err = file.Close()) return fail("close", err);
  return tmp;
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return Fail(PathError("rename onto", path, err));
  }
  return SyncDir(DirOf(path));
}

Status CreateExclusive(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  // link fails when path exists, so the file appears complete or not at all.
  const int r = ::link(tmp->c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp->c_str());
  if (r != 0) return Fail(PathError("create", path, err));
  return SyncDir(DirOf(path));
}

Result<std::string> ReadFileCapped(const std::filesystem::path& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  // Read one byte past the cap to tell "exactly the cap" from "over it";
  // the size from fstat is not trusted (files under /proc say 0).
  const size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  while (out.size() < want) {
    const size_t chunk = std::min<size_t>(want - out.size(), 64 * 1024);
    const size_t at = out.size();
    out.resize(at + chunk);
    const ssize_t n = ::read(fd.get(), out.data() + at, chunk);
    if (n < 0) {
      const int err = errno;
      out.resize(at);
      if (err == EINTR) continue;
      return Fail(PathError("read", path, err));
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (out.size() > max_bytes) {
    return Fail(
        Wrapf(ErrTooLarge, "read {}: {} (over {} bytes)", path.string(), ErrTooLarge, max_bytes));
  }
  return out;
}

Status MkdirAll(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Make the parent first: the text up to the last element, trailing
  // slashes skipped.
  const std::string& s = path.native();
  size_t i = s.size();
  while (i > 0 && s[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && s[j - 1] != '/') --j;
  if (j > 1) {
    if (auto st2 = MkdirAll(s.substr(0, j - 1), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

}  // namespace base
