// ListenUDP: kernel UDP sockets whose ReadFrom deadlines and Close wake.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "netio/errors.h"
#include "netio/kernel.h"
#include "netio/sockaddr.h"
#include "netio/socket_fd.h"

namespace netio {

using detail::Dir;
using detail::OpError;
using detail::SockAddr;
using detail::SysError;

namespace {

// ListenUDP resolves and binds a non-blocking datagram socket, then hands the descriptor to a
// UDPConn whose calls block by waiting rather than in the kernel. ReadFrom and WriteTo share one
// shape: enter the SocketFD for a direction, try the system call, and wait for readiness only when
// it would block. Deadlines and Close act on that same SocketFD, which is how they reach a waiting
// call. Failures come back as an OpError with the operation, the network and the addresses known
// at that point.
class KernelUDP final : public UDPConn {
 public:
  KernelUDP(int fd, int family, std::string network, base::AddrPort local)
      : network_(std::move(network)),
        family_(family),
        sock_(fd),
        local_(local),
        local_text_(local.String()) {}

  // Returns one datagram per call. A size of 0 is an empty datagram, not the end of a stream, and
  // a datagram longer than len loses its tail.
  base::Result<std::pair<size_t, base::AddrPort>> ReadFrom(void* buf, size_t len) override {
    auto use = sock_.Enter(Dir::kRead);
    if (!use) return std::unexpected(ReadErr(use.error()));
    for (;;) {
      SockAddr from;
      // recvfrom reads this as the room for the address and overwrites it with the real length, so
      // it is set again on each attempt.
      from.len = sizeof from.ss;
      ssize_t n = ::recvfrom(use->fd(), buf, len, MSG_DONTWAIT, from.sa(), &from.len);
      if (n >= 0) {
        auto src = base::AddrPort::FromSockaddr(from.sa(), from.len);
        if (!src) return std::unexpected(ReadErr(src.error()));
        return std::pair{static_cast<size_t>(n), *src};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(ReadErr(SysError("recvfrom", errno)));
      }
      if (auto w = sock_.Wait(*use, Dir::kRead); !w) return std::unexpected(ReadErr(w.error()));
    }
  }

  // Sends buf as a single datagram. Nothing is split, so one too large for the socket fails with
  // the kernel's error.
  base::Result<size_t> WriteTo(const void* buf, size_t len, const base::AddrPort& to) override {
    auto fail = [&](const base::Error& cause) {
      return std::unexpected(OpError("write", network_, local_text_, to.String(), cause));
    };
    // The destination takes the socket's family: IPv4 goes out mapped on an
    // IPv6 socket; an IPv6 destination cannot leave an IPv4 socket.
    base::IPAddr ip = to.ip();
    if (family_ == AF_INET6) {
      ip = ip.To6();
    } else {
      // Unmap comes first so that an IPv4 address written in mapped IPv6 form still passes the Is4
      // test.
      ip = ip.Unmap();
      if (!ip.Is4()) return fail(SysError("sendto", EAFNOSUPPORT));
    }
    SockAddr dst;
    dst.len = base::AddrPort(ip, to.port()).ToSockaddr(&dst.ss);
    auto use = sock_.Enter(Dir::kWrite);
    if (!use) return fail(use.error());
    for (;;) {
      // MSG_DONTWAIT leaves the waiting to sock_.Wait, where the write deadline applies.
      ssize_t n = ::sendto(use->fd(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, dst.sa(), dst.len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(SysError("sendto", errno));
      if (auto w = sock_.Wait(*use, Dir::kWrite); !w) return fail(w.error());
    }
  }

  base::Status Close() override {
    // Shut returns false when the socket was shut before, so a second Close reports ErrClosed.
    if (!sock_.Shut(ErrClosed)) {
      return std::unexpected(OpError("close", network_, "", local_text_, ErrClosed));
    }
    return {};
  }

  base::AddrPort LocalAddr() const override { return local_; }

  base::Status SetReadDeadline(base::SteadyTime t) override {
    if (sock_.IsShut())
      return std::unexpected(OpError("set", network_, "", local_text_, ErrClosed));
    sock_.SetDeadline(Dir::kRead, t);
    return {};
  }

  base::Status SetWriteDeadline(base::SteadyTime t) override {
    if (sock_.IsShut())
      return std::unexpected(OpError("set", network_, "", local_text_, ErrClosed));
    sock_.SetDeadline(Dir::kWrite, t);
    return {};
  }

  int fd() const override { return sock_.RawFD(); }

 private:
  base::Error ReadErr(const base::Error& cause) const {
    return OpError("read", network_, "", local_text_, cause);
  }

  // Const after construction, so the error paths can read them from several threads without a
  // lock.
  const std::string network_;
  const int family_;
  detail::SocketFD sock_;
  const base::AddrPort local_;
  const std::string local_text_;
};

}  // namespace

base::Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, std::string_view address,
                                                 const UDPOptions& opts) {
  auto net = detail::ParseDatagramNetwork(network);
  if (!net) return std::unexpected(OpError("listen", network, "", "", net.error()));
  auto hp = detail::SplitAddress(address);
  if (!hp) return std::unexpected(OpError("listen", network, "", "", hp.error()));
  const auto& [host, port] = *hp;
  auto addrs = detail::Resolve(base::Context(), net->family, host, port, /*passive=*/true);
  if (!addrs) return std::unexpected(OpError("listen", network, "", "", addrs.error()));
  // Only the first resolved address is tried; front() relies on a successful Resolve giving at
  // least one.
  SockAddr addr = addrs->front();
  std::string text = host.empty() ? fmt::format(":{}", port) : detail::SockAddrText(addr);
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(OpError("listen", network, "", text, cause));
  };

  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SysError("socket", errno));
  // errno is saved before close, which may overwrite it, so the error names the call that failed.
  auto close_fail = [&](std::string_view call) {
    int e = errno;
    ::close(fd);
    return fail(SysError(call, e));
  };
  int one = 1;
  // Both reuse options have to be set before bind, since bind is where the address conflict is
  // checked.
  if (opts.reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return close_fail("setsockopt");
  }
  if (opts.reuse_addr && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return close_fail("setsockopt");
  }
  // IPV6_V6ONLY is set either way, so the system default has no say. An IPv4 socket gets
  // SO_BROADCAST instead, without which sends to a broadcast address are refused.
  if (addr.family() == AF_INET6) {
    // "udp" on every address takes IPv4 too; "udp6" only when asked.
    int v6only = net->family == AF_INET6 && opts.v6_only ? 1 : 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return close_fail("setsockopt");
    }
  } else if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return close_fail("setsockopt");
  }
  if (::bind(fd, addr.sa(), addr.len) != 0) return close_fail("bind");

  // With port 0 the kernel picks the port at bind, so the real local address is read back from the
  // socket.
  SockAddr bound;
  bound.len = sizeof bound.ss;
  if (getsockname(fd, bound.sa(), &bound.len) != 0) return close_fail("getsockname");
  auto local = base::AddrPort::FromSockaddr(bound.sa(), bound.len);
  if (!local) {
    ::close(fd);
    return fail(local.error());
  }
  // From here the KernelUDP has the descriptor; the failure paths above had to close it
  // themselves.
  return std::shared_ptr<UDPConn>(
      std::make_shared<KernelUDP>(fd, addr.family(), net->name, *local));
}

}  // namespace netio
