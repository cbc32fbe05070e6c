// The control server: the socket's lock, the stale socket, the listener
// with its mode, and the drained HTTP door serving the API.
#include "control/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "control/internal/api.h"
#include "control/internal/dial_conns.h"
#include "control/socket_file.h"
#include "drain/server.h"
#include "netio/kernel.h"

namespace control {
namespace {

base::Error SysError(std::string_view call, int err) {
  return base::WithPayload(fmt::format("{}: {}", call, std::strerror(err)), netio::Errno{err});
}

// Makes room for the socket: nothing at the path, or a socket nobody
// answers on (removed). Anything else refuses the start.
base::Status ClearStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    base::Error cause = SysError(fmt::format("lstat {}", path), errno);
    return base::Fail(base::Wrapf(cause, "control: inspect {}: {}", path, cause));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Failf("control: {} exists and is not a socket", path);
  if (auto probe = ProbeSocket(path); !probe) {
    if (base::Is(probe.error(), ErrLive)) {
      return base::Fail(base::Wrapf(probe.error(),
                                    "control: {} is held by a live daemon; a second one on this "
                                    "data dir would be a twin of it — not starting",
                                    path));
    }
    return base::Fail(base::Wrapf(
        probe.error(), "control: cannot tell whether a daemon holds {} ({}) — not starting", path,
        probe.error()));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    base::Error cause = SysError(fmt::format("remove {}", path), errno);
    return base::Fail(base::Wrapf(cause, "control: remove stale socket {}: {}", path, cause));
  }
  return base::Ok();
}

// Listens on path with umask 077 in force, so the socket file is born
// reachable by its owner alone, then sets kSocketMode on it. The umask is
// the process's: a file another thread creates in that moment gets at most
// owner rights, never more than it asked for.
base::Result<std::shared_ptr<netio::Listener>> ListenPrivate(const std::string& path) {
  const mode_t old = ::umask(077);
  auto l = netio::Listen("unix", path);
  ::umask(old);
  if (!l) return base::Fail(base::Wrapf(l.error(), "control: listen on {}: {}", path, l.error()));
  if (::chmod(path.c_str(), kSocketMode) != 0) {
    base::Error cause = SysError(fmt::format("chmod {}", path), errno);
    (void)(*l)->Close();
    ::unlink(path.c_str());
    return base::Fail(base::Wrapf(cause, "control: restrict {}: {}", path, cause));
  }
  return l;
}

}  // namespace

// ---- the lock ----

SocketLock::SocketLock(SocketLock&& o) noexcept
    : socket_path_(std::move(o.socket_path_)), fd_(std::exchange(o.fd_, -1)) {}

SocketLock& SocketLock::operator=(SocketLock&& o) noexcept {
  if (this != &o) {
    Release();
    socket_path_ = std::move(o.socket_path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SocketLock::~SocketLock() { Release(); }

void SocketLock::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<SocketLock> TakeSocketLock(const std::string& socket_path) {
  if (socket_path.empty()) return base::Failf("control: socket path is empty");
  SocketLock lock;
  lock.socket_path_ = socket_path;
  const std::string lock_path = socket_path + ".lock";
  // No link is followed at the lock's name, so a link planted there cannot
  // make the daemon create or lock some other file; a lock file that cannot
  // be had leaves the daemon to the socket probe.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return lock;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Fail(base::Wrapf(
          ErrLockHeld, "control: {}: {}; a second daemon here would be a twin of it — not starting",
          lock_path, ErrLockHeld));
    }
    return lock;
  }
  lock.fd_ = fd;
  return lock;
}

// ---- the server ----

Server::~Server() = default;

void Server::StopAccepting() { door_->StopAccepting(); }

base::Status Server::Drain(const base::Context& ctx) {
  StopAccepting();
  // Streams that would start from now on are refused, not left running.
  dials_->closeAll(true);
  return door_->Drain(ctx);
}

void Server::CloseDials() { dials_->closeAll(false); }

base::Status Server::Close() {
  std::call_once(close_once_, [this] {
    auto [ctx, release] = drain::Deadline();
    StopAccepting();
    base::Status drained = Drain(ctx);
    release();
    base::Status removed = RemoveUnansweredSocket(path_);
    base::Error joined = base::Join(
        {drained ? base::Error() : drained.error(), removed ? base::Error() : removed.error()});
    lock_.Release();
    if (joined) {
      close_result_ = base::Fail(base::Wrapf(joined, "control: close {}: {}", path_, joined));
    }
  });
  return close_result_;
}

base::Result<std::shared_ptr<Server>> ServeConfig(Config cfg) {
  if (cfg.SocketPath.empty()) return base::Failf("control: socket path is empty");
  auto lock = TakeSocketLock(cfg.SocketPath);
  if (!lock) return base::Fail(lock.error());
  return ServeConfig(std::move(cfg), std::move(*lock));
}

base::Result<std::shared_ptr<Server>> ServeConfig(Config cfg, SocketLock lock) {
  if (cfg.SocketPath.empty()) return base::Failf("control: socket path is empty");
  if (!lock.SocketPath().empty() && lock.SocketPath() != cfg.SocketPath) {
    return base::Failf("control: the lock taken guards {}, not {}", lock.SocketPath(),
                       cfg.SocketPath);
  }
  // On a failure from here the lock goes with this frame: released.
  if (auto st = ClearStaleSocket(cfg.SocketPath); !st) return base::Fail(st.error());
  auto l = ListenPrivate(cfg.SocketPath);
  if (!l) return base::Fail(l.error());

  std::shared_ptr<Server> s(new Server());
  s->path_ = cfg.SocketPath;
  s->lock_ = std::move(lock);

  http::ServerConfig sc;
  sc.clock = cfg.Clock;
  sc.idle_timeout = kControlIdleTimeout;
  sc.max_conns = kControlMaxConns;
  sc.max_body_bytes = kMaxRequestBody;
  sc.thread_name = "control";
  s->dials_ = std::make_shared<internal::DialConns>();
  sc.handler = internal::NewHandler(std::move(cfg), s->dials_);
  s->door_ = drain::Serve(std::make_shared<http::Server>(std::move(sc)), std::move(*l));
  return s;
}

}  // namespace control
