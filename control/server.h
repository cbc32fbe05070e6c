// The control server: the control API served over HTTP/1.1 on the
// daemon's Unix-domain socket, one daemon per socket.
//
// A second daemon is kept off a socket by two guards: an exclusive,
// non-blocking flock on the socket path followed by ".lock" (SocketLock),
// and a probe of a socket file already at the path (control/socket_file.h).
// Access is the socket file's mode alone (0600): whoever can open it may use
// every route. The socket is created with umask 077 in force, so there is no
// moment at which another user could connect before the mode is set.
//
// The daemon may take the lock on its own first (TakeSocketLock), before it
// touches the data directory, and hand it to ServeConfig afterwards.
//
// Threads: drain::Serve's accept task and one thread per connection; the
// hooks of the Config run on those threads. Close runs once; concurrent and
// later calls wait for it and return its result.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/config.h"
#include "drain/drain.h"

namespace drain {
class Server;
}
namespace control::internal {
class DialConns;
}

namespace control {

// Mode of the socket file, set right after listening.
inline constexpr unsigned kSocketMode = 0600;
// Idle keep-alive limit of the API's HTTP server.
inline constexpr base::Duration kControlIdleTimeout = base::seconds(90);
// Connections the API serves at once (a local client has no reason to hold
// more; a runaway one must not exhaust the daemon's threads).
inline constexpr size_t kControlMaxConns = 64;
// Largest request body the API reads.
inline constexpr int64_t kMaxRequestBody = 1 << 20;

// The lock refusal: another process holds the lock file.
inline const base::Error ErrLockHeld =
    base::NewSentinel("a live daemon holds this data dir's lock");

// The held lock on a socket's lock file; releasing it (destruction) closes
// the file, which stays on disk. Held() is false when the file could not be
// opened or locked for a reason other than another holder: the daemon then
// runs unguarded by it and relies on the socket probe.
class SocketLock {
 public:
  SocketLock() = default;
  SocketLock(SocketLock&& o) noexcept;
  SocketLock& operator=(SocketLock&& o) noexcept;
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;
  ~SocketLock();

  bool Held() const { return fd_ >= 0; }
  // The socket path the lock guards (empty for a default-made one).
  const std::string& SocketPath() const { return socket_path_; }
  // Closes the file now (releasing the lock).
  void Release();

 private:
  friend base::Result<SocketLock> TakeSocketLock(const std::string& socket_path);
  std::string socket_path_;
  int fd_ = -1;
};

// Takes the lock on socket_path + ".lock": opened (created mode 0600 when
// absent) without following a link at that name. Fails with "control:
// socket path is empty", or, when another process holds it, with "control:
// %s: %w; a second daemon here would be a twin of it — not starting" (the
// lock file's path, ErrLockHeld). Any other failure gives an unheld lock.
base::Result<SocketLock> TakeSocketLock(const std::string& socket_path);

class Server final : public drain::Door {
 public:
  ~Server() override;

  const std::string& SocketPath() const { return path_; }

  // The HTTP door stops accepting.
  void StopAccepting() override;
  // Stops accepting, closes every live dial stream and waits for their
  // handlers, then drains the HTTP door within ctx. Runs once.
  base::Status Drain(const base::Context& ctx) override;
  // Closes every live dial stream and waits for their handlers (the daemon
  // calls it when the overlay goes down).
  void CloseDials();
  // Drains within the drain window, removes the socket when nothing answers
  // on it, releases the lock (the lock file stays). Runs once; later calls
  // return the first result.
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<Server>> ServeConfig(Config cfg, SocketLock lock);
  Server() = default;

  std::string path_;
  std::shared_ptr<drain::Server> door_;
  std::shared_ptr<internal::DialConns> dials_;  // the live dial streams
  SocketLock lock_;
  std::once_flag close_once_;
  base::Status close_result_;
};

// Takes the socket lock, clears a stale socket, listens, restricts the
// socket and serves the API over cfg.
base::Result<std::shared_ptr<Server>> ServeConfig(Config cfg);
// The same with a lock taken beforehand by TakeSocketLock for the same
// path (an unheld lock is accepted: the server then runs unguarded by it).
base::Result<std::shared_ptr<Server>> ServeConfig(Config cfg, SocketLock lock);

}  // namespace control
