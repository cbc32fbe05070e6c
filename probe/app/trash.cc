// The freedesktop.org trash: choosing the trash for an item, reserving a
// name with its info file, then renaming the item in.
#include "probe/app/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/files.h"

namespace probe {

namespace {

namespace fs = std::filesystem;

std::string errnoText(int e) { return std::strerror(e); }

// One trash: its folder, and what the info file's Path is written relative
// to (empty: written absolute).
struct Chosen {
  fs::path dir;
  fs::path relativeTo;
};

base::Status makeTrashDirs(const fs::path& dir) {
  for (const fs::path& p : {dir, dir / "files", dir / "info"}) {
    if (auto made = base::MkdirAll(p, 0700); !made) return made;
  }
  return base::Ok();
}

// Which mount a path lies on: its device and, where the kernel tells, the
// mount's id (two bind mounts of one file system share the device, and a
// rename between them fails all the same).
struct Mount {
  dev_t dev = 0;
  std::optional<std::uint64_t> id;
  bool operator==(const Mount&) const = default;
};

std::optional<Mount> mountOf(const fs::path& p) {
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) !=
      0) {
    return std::nullopt;
  }
  Mount m{makedev(sx.stx_dev_major, sx.stx_dev_minor), std::nullopt};
  if (sx.stx_mask & STATX_MNT_ID) m.id = sx.stx_mnt_id;
  return m;
}

// The top directory of the mount that holds p: its highest ancestor on the
// same mount.
fs::path topDirOf(const fs::path& p, const Mount& mount) {
  fs::path top = p.parent_path();
  while (top != top.root_path()) {
    fs::path up = top.parent_path();
    if (mountOf(up) != mount) break;
    top = up;
  }
  return top;
}

// The trash at a file system's top directory, for the calling user.
base::Result<Chosen> topDirTrash(const fs::path& top, dev_t dev) {
  const uid_t uid = ::getuid();
  // An administrator's shared trash: used only when it is a real folder
  // (not a link) with the sticky bit, so no other user can swap it out.
  fs::path shared = top / ".Trash";
  struct stat st;
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
      st.st_dev == dev) {
    fs::path mine = shared / std::to_string(uid);
    if (makeTrashDirs(mine)) return Chosen{mine, top};
  }
  fs::path own = top / fmt::format(".Trash-{}", uid);
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Failf("trash: make {}: {}", own.string(), errnoText(errno));
  }
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      st.st_dev != dev) {
    return base::Failf("trash: {} is not a trash of this user", own.string());
  }
  if (auto made = makeTrashDirs(own); !made) return base::Fail(made.error());
  return Chosen{own, top};
}

// The deletion date: local time to the second, without an offset.
std::string deletionDate(base::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Renames without replacing what is already at `to` (an empty folder there
// would otherwise be replaced silently).
int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: check, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

FreedesktopTrash::FreedesktopTrash(Settings settings) : settings_(std::move(settings)) {
  if (settings_.homeTrash.empty()) settings_.homeTrash = defaultHomeTrash();
}

fs::path FreedesktopTrash::defaultHomeTrash() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return fs::path(data) / "Trash";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local/share/Trash";
  }
  return {};
}

std::string FreedesktopTrash::encodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<fs::path> FreedesktopTrash::recycle(const fs::path& given) {
  std::error_code ec;
  fs::path item = fs::absolute(given, ec).lexically_normal();
  if (ec) return base::Failf("trash: {}: {}", given.string(), ec.message());
  if (!item.has_filename()) item = item.parent_path();
  if (!item.has_filename() || item == item.root_path()) {
    return base::Failf("trash: {}: not something that can be trashed", given.string());
  }
  struct stat st;
  if (::lstat(item.c_str(), &st) != 0) {
    return base::Failf("trash: {}: {}", item.string(), errnoText(errno));
  }
  std::optional<Mount> itemMount = mountOf(item);
  if (!itemMount) return base::Failf("trash: {}: {}", item.string(), errnoText(errno));

  // The home trash when the item shares its file system, else the item's own
  // file system's trash.
  std::optional<Chosen> chosen;
  if (!settings_.homeTrash.empty()) {
    if (auto made = makeTrashDirs(settings_.homeTrash); !made) return base::Fail(made.error());
    if (mountOf(settings_.homeTrash) == itemMount) chosen = Chosen{settings_.homeTrash, {}};
  }
  if (!chosen) {
    fs::path top = topDirOf(item, *itemMount);
    auto there = topDirTrash(top, st.st_dev);
    if (!there) return base::Fail(there.error());
    chosen = *there;
  }

  std::string where = chosen->relativeTo.empty()
                          ? item.string()
                          : item.lexically_relative(chosen->relativeTo).string();
  const base::Clock& clock = settings_.clock ? *settings_.clock : base::SystemClock();
  std::string info = "[Trash Info]\nPath=" + encodePath(where) +
                     "\nDeletionDate=" + deletionDate(clock.WallNow()) + "\n";

  // The info file is the name's reservation: made exclusively first, so two
  // trashers never take the same name, and removed again when the move fails.
  const std::string name = item.filename().string();
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string candidate = n == 1 ? name : fmt::format("{}.{}", name, n);
    fs::path infoPath = chosen->dir / "info" / (candidate + ".trashinfo");
    fs::path target = chosen->dir / "files" / candidate;
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Failf("trash: create {}: {}", infoPath.string(), errnoText(errno));
    }
    bool written = writeAll(fd, info) && ::fsync(fd) == 0;
    int writeErr = errno;
    ::close(fd);
    if (!written) {
      ::unlink(infoPath.c_str());
      return base::Failf("trash: write {}: {}", infoPath.string(), errnoText(writeErr));
    }
    int err = renameNoReplace(item, target);
    if (err == 0) return target;
    ::unlink(infoPath.c_str());
    // A file left in the trash without its info: take the next name.
    if (err == EEXIST || err == ENOTEMPTY) continue;
    return base::Failf("trash: move {} to {}: {}", item.string(), target.string(), errnoText(err));
  }
  return base::Failf("trash: no free name for {} in {}", name, chosen->dir.string());
}

}  // namespace probe
