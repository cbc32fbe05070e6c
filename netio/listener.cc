// Listen: kernel TCP and Unix-domain listeners whose Accept Close wakes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// Turns a network name and an address into a listening kernel socket. Listen parses its arguments,
// settles on one address and passes it to ListenOn, which creates, configures and binds the
// descriptor before a KernelListener takes it over in a SocketFD. Accept enters that SocketFD,
// tries accept4 and waits there while no connection is queued. Close shuts the same SocketFD, so
// blocked accepts wake and fail with ErrClosed.
class KernelListener final : public Listener {
 public:
  KernelListener(int fd, std::string network, Addr local)
      : network_(std::move(network)), sock_(fd), local_(std::move(local)) {}

  base::Result<std::shared_ptr<Conn>> Accept() override {
    auto use = sock_.Enter(Dir::kRead, /*check_deadline=*/false);
    if (!use) return std::unexpected(Op(use.error()));
    // The system call comes first and the wait follows only on EAGAIN. When several threads wake
    // for one connection, those that lose the race get EAGAIN and wait again.
    for (;;) {
      // An accepted socket does not inherit O_NONBLOCK on Linux, so the flag is asked for here; a
      // SocketFD needs a non-blocking descriptor.
      int fd = ::accept4(use->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = KernelConn::Adopt(fd, network_);
        if (!c) return std::unexpected(Op(c.error()));
        return std::shared_ptr<Conn>(std::move(*c));
      }
      // A connection that was reset while queued is no reason to stop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(Op(SysError("accept4", errno)));
      }
      if (auto w = sock_.Wait(*use, Dir::kRead); !w) return std::unexpected(Op(w.error()));
    }
  }

  base::Status Close() override {
    // Shut returns false when an earlier call already shut the socket, so a second Close reports
    // ErrClosed. With an Accept still in flight, the descriptor stays open until that call leaves.
    if (!sock_.Shut(ErrClosed)) {
      return std::unexpected(OpError("close", network_, "", local_.text, ErrClosed));
    }
    return {};
  }

  Addr LocalAddr() const override { return local_; }

 private:
  base::Error Op(const base::Error& cause) const {
    return OpError("accept", network_, "", local_.text, cause);
  }

  const std::string network_;
  detail::SocketFD sock_;
  const Addr local_;
};

base::Result<std::shared_ptr<Listener>> ListenOn(const detail::Network& net, const SockAddr& addr,
                                                 const std::string& text, int v6only,
                                                 const ListenOptions& opts,
                                                 std::string_view unix_path) {
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(OpError("listen", net.name, "", text, cause));
  };
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SysError("socket", errno));
  // Saves errno before close, which may overwrite it, so the error names the call that really
  // failed. It serves the failures between socket() and the hand-over to KernelListener.
  auto close_fail = [&](std::string_view call) {
    int e = errno;
    ::close(fd);
    return fail(SysError(call, e));
  };
  int one = 1;
  // Socket options must be set before bind to affect it. SO_REUSEADDR lets a restarted server bind
  // its port while old connections linger in TIME_WAIT.
  if (!net.IsUnix() && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return close_fail("setsockopt");
  }
  if (opts.reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return close_fail("setsockopt");
  }
  // Set explicitly for both values, because the default of IPV6_V6ONLY is a system setting.
  if (addr.family() == AF_INET6 &&
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
    return close_fail("setsockopt");
  }
  if (::bind(fd, addr.sa(), addr.len) != 0) return close_fail("bind");
  if (::listen(fd, opts.backlog) != 0) return close_fail("listen");
  // A TCP address is read back from the socket: with port 0 the kernel picks the port at bind
  // time, and LocalAddr has to report that one.
  Addr local =
      net.IsUnix() ? Addr{"unix", std::string(unix_path)} : Addr{"tcp", detail::LocalText(fd)};
  return std::shared_ptr<Listener>(
      std::make_shared<KernelListener>(fd, net.name, std::move(local)));
}

}  // namespace

base::Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address,
                                               const ListenOptions& opts) {
  auto net = detail::ParseStreamNetwork(network);
  if (!net) return std::unexpected(OpError("listen", network, "", "", net.error()));

  if (net->IsUnix()) {
    auto addr = detail::UnixSockAddr(address);
    if (!addr) return std::unexpected(OpError("listen", network, "", address, addr.error()));
    return ListenOn(*net, *addr, std::string(address), 0, opts, address);
  }

  auto hp = detail::SplitAddress(address);
  if (!hp) return std::unexpected(OpError("listen", network, "", "", hp.error()));
  const auto& [host, port] = *hp;
  const int family = net->family;
  auto addrs = detail::Resolve(base::Context(), family, host, port, /*passive=*/true);
  if (!addrs) return std::unexpected(OpError("listen", network, "", "", addrs.error()));

  // A name that resolves to several addresses listens on the first IPv4 one.
  SockAddr chosen = addrs->front();
  for (const SockAddr& a : *addrs) {
    if (a.family() == AF_INET) {
      chosen = a;
      break;
    }
  }
  // With an empty host, errors show the address as the caller gave it, such as ":80", instead of
  // the wildcard that Resolve put in its place.
  std::string text = host.empty() ? fmt::format(":{}", port) : detail::SockAddrText(chosen);
  // "tcp6" refuses IPv4 traffic. For example, "tcp6" with ":80" skips the dual-stack branch below
  // and binds "::" with v6only 1.
  int v6only = family == AF_INET6 ? 1 : 0;
  if (family == AF_UNSPEC && chosen.IsWildcard()) {
    // "tcp" on every address: one IPv6 socket that takes IPv4 as well.
    SockAddr dual;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&dual.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    dual.len = sizeof(sockaddr_in6);
    // Other failures, such as a port in use, are returned as they are; falling back on them would
    // quietly drop IPv6.
    auto l = ListenOn(*net, dual, text, 0, opts, "");
    // A host without IPv6 listens on IPv4 alone.
    if (l || ErrnoOf(l.error()) != EAFNOSUPPORT) return l;
    chosen = SockAddr{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&chosen.ss);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(port);
    chosen.len = sizeof(sockaddr_in);
  }
  return ListenOn(*net, chosen, text, v6only, opts, "");
}

}  // namespace netio
