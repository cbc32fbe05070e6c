// The store's files on POSIX calls.
#include "httpsname/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"

namespace httpsname {

namespace {

// Guards the pair of files against a reader between the two renames.
std::mutex& StoreLock() {
  // The mutex is built on first use, and the language makes that construction safe between
  // threads.
  static std::mutex mu;
  return mu;
}

// The suffix goes after the whole name, so key.pem becomes key.pem.tmp in the same directory,
// where rename can replace the target in one step. The name is fixed per target, so writers must
// hold the store lock or they would share one temporary file.
std::filesystem::path TempOf(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

base::Error WriteError(const std::filesystem::path& path, const base::Error& cause) {
  return base::Wrapf(cause, "httpsname: write {}: {}", path.filename().string(), cause);
}

// path + ".tmp" holding data, mode 0600, synced. Removed again on failure.
base::Status WriteTemp(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path tmp = TempOf(path);
  auto fail = [&](std::string_view op, int err) -> base::Status {
    ::unlink(tmp.c_str());
    // err was taken by the caller, because the unlink above may overwrite errno.
    return base::Fail(WriteError(path, base::PathError(op, tmp, err)));
  };
  // O_TRUNC empties a leftover file, and O_NOFOLLOW makes the open fail when the temporary name is
  // a symbolic link.
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return fail("open", errno);
  // A leftover temporary file keeps its old mode through O_CREAT.
  if (::fchmod(fd, kFileMode) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return fail("chmod", err);
  }
  // write may accept only part of the data: if it takes 4 of 10 bytes, the next round offers the
  // remaining 6. Empty data skips the loop and leaves an empty file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before any rename, so that after a crash the final name does not point at contents that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("sync", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  return base::Ok();
}

base::Status RenameTemp(const std::filesystem::path& path) {
  const std::filesystem::path tmp = TempOf(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(WriteError(path, base::PathError("rename", tmp, err)));
  }
  return base::Ok();
}

void SyncDir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // durability only: the renames are in place either way
  ::close(fd);
}

}  // namespace

base::Status makeStore(const std::filesystem::path& dir) {
  if (auto st = base::MkdirAll(dir, kDirMode); !st) {
    return base::Fail(base::Wrapf(st.error(), "httpsname: create the store: {}", st.error()));
  }
  return base::Ok();
}

base::Status writeFile(const std::filesystem::path& path, std::string_view data) {
  std::lock_guard lk(StoreLock());
  // No cleanup is needed here: both helpers remove their own temporary file when they fail.
  if (auto st = WriteTemp(path, data); !st) return st;
  if (auto st = RenameTemp(path); !st) return st;
  // A bare file name has an empty parent path, which stands for the current directory.
  SyncDir(path.parent_path().empty() ? "." : path.parent_path());
  return base::Ok();
}

base::Status writePair(const std::filesystem::path& dir, std::string_view key_pem,
                       std::string_view cert_pem) {
  const std::filesystem::path key = dir / kKeyFile;
  const std::filesystem::path cert = dir / kCertFile;
  std::lock_guard lk(StoreLock());
  if (auto st = WriteTemp(key, key_pem); !st) return st;
  // The key's temporary file is already complete and belongs to this function now, so it is
  // removed here. Neither final name has been touched yet.
  if (auto st = WriteTemp(cert, cert_pem); !st) {
    ::unlink(TempOf(key).c_str());
    return st;
  }
  // RenameTemp has removed the key's temporary file, which leaves only the certificate's.
  if (auto st = RenameTemp(key); !st) {
    ::unlink(TempOf(cert).c_str());
    return st;
  }
  if (auto st = RenameTemp(cert); !st) return st;
  SyncDir(dir);
  return base::Ok();
}

base::Result<std::optional<StoredPair>> readPair(const std::filesystem::path& dir) {
  std::lock_guard lk(StoreLock());
  // cert.pem decides whether a pair exists. It is renamed last, so in a new store its presence
  // means key.pem is already in place.
  auto cert = base::ReadFileCapped(dir / kCertFile, kMaxStoredFile);
  if (!cert) {
    if (base::Is(cert.error(), base::ErrNotExist)) return std::optional<StoredPair>();
    return base::Fail(cert.error());
  }
  auto key = base::ReadFileCapped(dir / kKeyFile, kMaxStoredFile);
  // The certificate was found, so even a missing key is an error here and not an empty store.
  if (!key) return base::Fail(key.error());
  return std::optional<StoredPair>(StoredPair{std::move(*cert), std::move(*key)});
}

base::Result<std::optional<Pair>> loadPair(const std::filesystem::path& dir) {
  // The lock is released when readPair returns, so parsing runs outside it.
  auto stored = readPair(dir);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return std::optional<Pair>();
  auto pair = parsePair((*stored)->cert_pem, (*stored)->key_pem);
  if (!pair) return base::Fail(pair.error());
  return std::optional<Pair>(std::move(*pair));
}

}  // namespace httpsname
