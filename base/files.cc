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
#include "base/internal/errno_text.h"

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), ErrnoText(err));
  if (err == ENOENT) return Error::Make(std::move(text), {ErrNotExist});
  if (err == EEXIST) return Error::Make(std::move(text), {ErrExist});
  return Error(std::move(text));
}

namespace {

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
// A dot name ending in ".tmp": hidden from listings that pick files by their
// extension. Errors name path; on failure nothing is left behind.
Result<TempFile> WriteTemp(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto tmp = TempFile::Create(DirOf(path), "." + path.filename().string() + ".", ".tmp", path);
  if (!tmp) return Fail(tmp.error());
  if (auto st = tmp->Write(data); !st) return Fail(st.error());
  if (auto st = tmp->Chmod(mode); !st) return Fail(st.error());
  if (auto st = tmp->Sync(); !st) return Fail(st.error());
  if (auto st = tmp->Close(); !st) return Fail(st.error());
  return std::move(*tmp);
}

}  // namespace

TempFile::TempFile(std::filesystem::path path, int fd, std::filesystem::path named)
    : path_(std::move(path)), fd_(fd), named_(std::move(named)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), named_(std::move(other.named_)) {
  other.path_.clear();
  other.fd_ = -1;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempFile> TempFile::Create(const std::filesystem::path& dir, std::string_view prefix,
                                  std::string_view suffix,
                                  const std::filesystem::path& named_in_errors) {
  std::filesystem::path tmp;
  int fd = -1;
  // Random names cannot collide in practice; the loop only guards against a
  // leftover of the same name.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / fmt::format("{}{}{}", prefix, HexEncode(RandomBytes(6)), suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    if (!named_in_errors.empty())
      return Fail(PathError("create a temporary file for", named_in_errors, err));
    return Fail(PathError("create", tmp, err));
  }
  return TempFile(tmp, fd, named_in_errors.empty() ? tmp : named_in_errors);
}

Error TempFile::PathFailure(std::string_view op, int err) const {
  return PathError(op, named_, err);
}

Status TempFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(PathFailure("write", EBADF));
  if (int err = WriteAll(fd_, data)) return Fail(PathFailure("write", err));
  return Ok();
}

Status TempFile::Sync() {
  if (fd_ < 0) return Fail(PathFailure("sync", EBADF));
  if (::fsync(fd_) != 0) return Fail(PathFailure("sync", errno));
  return Ok();
}

Status TempFile::Chmod(mode_t mode) {
  const int r = fd_ >= 0 ? ::fchmod(fd_, mode) : ::chmod(path_.c_str(), mode);
  if (r != 0) return Fail(PathFailure("chmod", errno));
  return Ok();
}

Status TempFile::Close() {
  if (fd_ < 0) return Ok();
  const int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return Fail(PathFailure("close", errno));
  return Ok();
}

Status TempFile::RenameOver(const std::filesystem::path& target) {
  if (auto st = Close(); !st) return st;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Fail(PathError("rename onto", target, errno));  // the destructor removes path_
  }
  path_.clear();
  return SyncDir(DirOf(target));
}

Status TempFile::LinkAs(const std::filesystem::path& target) {
  if (auto st = Close(); !st) return st;
  // link fails when target exists, so the file appears complete or not at all.
  const int r = ::link(path_.c_str(), target.c_str());
  const int err = errno;
  ::unlink(path_.c_str());
  path_.clear();
  if (r != 0) return Fail(PathError("create", target, err));
  return SyncDir(DirOf(target));
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  return tmp->RenameOver(path);
}

Status CreateExclusive(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  return tmp->LinkAs(path);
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
