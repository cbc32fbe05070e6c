// KernelConn: a connected kernel stream socket (TCP or Unix-domain).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "netio/errors.h"
#include "netio/kernel.h"
#include "netio/sockaddr.h"
#include "netio/socket_fd.h"

namespace netio {

using detail::Dir;
using detail::OpError;
using detail::SysError;

namespace {

// Addresses say "tcp" even for a connection dialled as "tcp4" or "tcp6"; error texts keep the
// dialled name from network_.
std::string AddrNetwork(std::string_view network) { return network == "unix" ? "unix" : "tcp"; }

}  // namespace

// Owns fd from the call on, failure included, so the caller must not close it after an error.
base::Result<std::shared_ptr<KernelConn>> KernelConn::Adopt(int fd, std::string network) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(SysError("fcntl", e));
  }
  if (network != "unix") {
    int one = 1;
    // Small writes (requests, answers) go out at once; a failure only costs latency.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return std::shared_ptr<KernelConn>(new KernelConn(fd, std::move(network)));
}

// Members are set up in declaration order, so network_ is ready for the addresses, while the
// network parameter is already moved from. Both address texts are taken once here and stay
// readable after Close.
KernelConn::KernelConn(int fd, std::string network)
    : network_(std::move(network)),
      sock_(std::make_unique<detail::SocketFD>(fd)),
      local_{AddrNetwork(network_), detail::LocalText(fd)},
      remote_{AddrNetwork(network_), detail::PeerText(fd)} {}

// Defined here because kernel.h only forward-declares SocketFD, and unique_ptr needs the full type
// to delete it.
KernelConn::~KernelConn() = default;

base::Error KernelConn::Op(std::string_view op, const base::Error& cause) const {
  return OpError(op, network_, local_.text, remote_.text, cause);
}

base::Result<size_t> KernelConn::Read(void* buf, size_t len) {
  auto use = sock_->Enter(Dir::kRead);
  if (!use) return std::unexpected(Op("read", use.error()));
  if (len == 0) return 0;
  for (;;) {
    // Tried before waiting, so data already received needs no poll. A successful Wait is only a
    // hint: another reader may have taken the data, and then the loop waits again.
    ssize_t n = ::recv(use->fd(), buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(Op("read", SysError("read", errno)));
    }
    if (auto w = sock_->Wait(*use, Dir::kRead); !w) return std::unexpected(Op("read", w.error()));
  }
}

// Loops over partial sends: of 10 bytes, if the first send takes 4, the next starts at p + 4 with
// 6 left. A failure midway reports only the error, not how many bytes had gone out.
base::Result<size_t> KernelConn::Write(const void* buf, size_t len) {
  auto use = sock_->Enter(Dir::kWrite);
  if (!use) return std::unexpected(Op("write", use.error()));
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL: a peer that went away is an EPIPE error here, not a SIGPIPE.
    ssize_t n = ::send(use->fd(), p + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(Op("write", SysError("write", errno)));
    }
    if (auto w = sock_->Wait(*use, Dir::kWrite); !w) {
      return std::unexpected(Op("write", w.error()));
    }
  }
  return done;
}

base::Status KernelConn::Close() {
  // The exchange lets exactly one of several concurrent callers through; the others get ErrClosed.
  if (closed_.exchange(true)) return std::unexpected(Op("close", ErrClosed));
  // After an Abort the socket is already shut; Close then only records itself.
  sock_->Shut(ErrClosed);
  return {};
}

void KernelConn::Abort(const base::Error& why) { sock_->Shut(why ? why : ErrClosed); }

base::Status KernelConn::CloseWrite() {
  // A write deadline that has passed must not keep the end of the stream from being sent.
  auto use = sock_->Enter(Dir::kWrite, /*check_deadline=*/false);
  if (!use) return std::unexpected(Op("close", use.error()));
  if (::shutdown(use->fd(), SHUT_WR) != 0) {
    return std::unexpected(Op("close", SysError("shutdown", errno)));
  }
  return {};
}

base::Status KernelConn::SetDeadline(base::SteadyTime t) {
  if (sock_->IsShut()) return std::unexpected(Op("set", ErrClosed));
  sock_->SetDeadline(Dir::kRead, t);
  sock_->SetDeadline(Dir::kWrite, t);
  return {};
}

base::Status KernelConn::SetReadDeadline(base::SteadyTime t) {
  if (sock_->IsShut()) return std::unexpected(Op("set", ErrClosed));
  sock_->SetDeadline(Dir::kRead, t);
  return {};
}

base::Status KernelConn::SetWriteDeadline(base::SteadyTime t) {
  if (sock_->IsShut()) return std::unexpected(Op("set", ErrClosed));
  sock_->SetDeadline(Dir::kWrite, t);
  return {};
}

base::Status KernelConn::Control(const std::function<base::Status(int fd)>& fn) {
  // The use lasts until fn returns, so a Close meanwhile cannot release the descriptor under it.
  // What fn returns is passed on unwrapped, which is why the callers below add Op themselves.
  auto use = sock_->Enter(Dir::kRead, /*check_deadline=*/false);
  if (!use) return std::unexpected(Op("control", use.error()));
  return fn(use->fd());
}

base::Status KernelConn::SetKeepAlive(base::Duration period) {
  if (IsUnix()) return {};
  return Control([&](int fd) -> base::Status {
    int on = period > base::Duration::zero() ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
      return std::unexpected(Op("set", SysError("setsockopt", errno)));
    }
    if (!on) return {};
    // The socket options take whole seconds and refuse 0, so 500 ms becomes 1 and 90.9 s is cut to
    // 90.
    int secs = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
    // One value serves both: 30 s means a first probe after 30 s idle, and unanswered ones
    // repeated every 30 s.
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
      return std::unexpected(Op("set", SysError("setsockopt", errno)));
    }
    return {};
  });
}

base::Result<uint32_t> KernelConn::PeerUID() {
  if (!IsUnix())
    return base::Failf("peer credentials: {} is not a Unix-domain connection", remote_.text);
  uint32_t uid = 0;
  auto st = Control([&](int fd) -> base::Status {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the connection was set up, so a later change of
    // user by the peer does not show.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return std::unexpected(Op("peer credentials", SysError("getsockopt", errno)));
    }
    uid = cred.uid;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return uid;
}

// Walks inward one Unwrap at a time and returns null when the chain ends in something else, such
// as an overlay connection. The pointer does not own: it is good only while c keeps its inner
// connection.
KernelConn* AsKernel(Conn& c) {
  Conn* cur = &c;
  std::shared_ptr<Conn> hold;  // the chain's links are kept alive by c itself
  for (;;) {
    if (auto* k = dynamic_cast<KernelConn*>(cur)) return k;
    auto* u = dynamic_cast<Unwrapper*>(cur);
    if (!u) return nullptr;
    hold = u->Unwrap();
    if (!hold) return nullptr;
    cur = hold.get();
  }
}

base::Result<uint32_t> PeerUID(Conn& c) {
  KernelConn* k = AsKernel(c);
  if (!k)
    return base::Failf("peer credentials: {} is not a kernel connection", c.RemoteAddr().text);
  return k->PeerUID();
}

}  // namespace netio
