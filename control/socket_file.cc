// Probing and removing the control socket's file.
#include "control/socket_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/context.h"
#include "netio/kernel.h"

namespace control {
namespace {

// Takes the error number as an argument, so a caller can report one it saved before a later call,
// such as close, changed errno.
base::Error Errno(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

}  // namespace

base::Status ProbeSocket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // With >= rather than >, at least one zero byte of the zeroed addr stays after the path as its
  // terminator. Where sun_path has 108 bytes, 107 is the longest path that passes.
  if (p.size() >= sizeof addr.sun_path)
    return base::Failf("dial unix {}: the path is too long for a socket", p);
  std::memcpy(addr.sun_path, p.data(), p.size());

  // Non-blocking, so connect returns at once and the poll below sets how long the probe waits.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(Errno("socket", errno));
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EAGAIN) {
      pollfd pf{fd, POLLOUT, 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kLiveProbeTimeout).count();
      int r;
      do {
        r = ::poll(&pf, 1, static_cast<int>(ms));
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        ::close(fd);
        return base::Failf("dial unix {}: i/o timeout", p);
      }
      socklen_t len = sizeof err;
      // SO_ERROR replaces the "in progress" code with the outcome of the connect: 0 when it
      // succeeded. If poll or getsockopt itself failed, errno is the answer instead.
      if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  ::close(fd);
  if (err == 0) return base::Fail(ErrLive);
  if (err == ECONNREFUSED || err == ENOENT) return base::Ok();
  return base::Fail(Errno(fmt::format("dial unix {}", p), err));
}

base::Status RemoveUnansweredSocket(const std::filesystem::path& path) {
  // Only a socket is ours to remove: a refused connection also comes from
  // a plain file that someone put at the path.
  struct stat st {};
  // lstat does not follow links, so a symbolic link that points to a socket is left in place too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return base::Ok();
  if (auto probe = ProbeSocket(path); !probe) return base::Ok();
  // ENOENT counts as done: the file may have gone between the probe and this call.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(Errno(fmt::format("remove {}", path.string()), errno));
  return base::Ok();
}

base::Result<std::shared_ptr<netio::Conn>> Dial(const std::filesystem::path& path,
                                                base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto c = netio::Dial(ctx, "unix", path.string());
  // Runs on success and failure alike, so the timeout's context ends with the dial.
  cancel();
  return c;
}

std::string SocketPathFor(const std::filesystem::path& data_dir) {
  return (data_dir / "coravel.sock").string();
}

}  // namespace control
