// Kernel UDP sockets behind the bind contract.
#include "wireguard/udp_bind.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wireguard {

// Owned jointly by the bind, its receive functions and any Send in progress. The last owner closes
// both descriptors, so a descriptor number cannot be reused under a call that still works with it.
struct UdpBind::Socket {
  int fd = -1;
  int wake = -1;  // eventfd written by Close
  // Stops a receive function that keeps finding datagrams and so never reaches the poll on wake.
  std::atomic<bool> closed{false};
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// Each early return drops s, whose destructor closes whatever was opened so far.
base::Result<std::shared_ptr<UdpBind::Socket>> OpenSocket(int family, const Endpoint& at, int buf,
                                                          uint32_t mark) {
  auto s = std::make_shared<UdpBind::Socket>();
  // Non-blocking mode makes a send on a full buffer return EAGAIN, which Send handles with a
  // bounded poll.
  s->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd < 0) return std::unexpected(SysError("socket", errno));
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return std::unexpected(SysError("eventfd", errno));
  int one = 1;
  // Without this the IPv6 wildcard socket would also claim the port for IPv4 and clash with the
  // IPv4 socket already bound to it.
  if (family == AF_INET6) ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (mark != 0) ::setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage ss;
  unsigned len = (family == AF_INET6 ? Endpoint(at.ip().To6(), at.port()) : at).ToSockaddr(&ss);
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved before formatting can change it. It also travels as the error's int payload.
    int err = errno;
    return std::unexpected(
        base::WithPayload(fmt::format("bind udp {}: {}", at.String(), std::strerror(err)), err));
  }
  return s;
}

// Turns a request for port 0 into the port the kernel chose; returns 0 when the address cannot be
// read.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  auto ep = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return ep ? ep->port() : 0;
}

ReceiveFunc MakeReceiver(std::shared_ptr<UdpBind::Socket> s) {
  return [s](std::span<const MutableBytes> bufs, std::span<size_t> sizes,
             std::span<Endpoint> eps) -> base::Result<size_t> {
    // The shortest span limits the batch: 8 buffers with 4 sizes and 8 endpoints read at most 4
    // datagrams.
    size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
    std::vector<mmsghdr> msgs(n);
    std::vector<iovec> iov(n);
    std::vector<sockaddr_storage> from(n);
    // Under load the socket usually holds datagrams already: read first and
    // wait in poll() only when it is empty.
    bool wait = false;
    for (;;) {
      if (wait) {
        // With no timeout, the wait ends on socket activity, a signal or the write to wake by
        // Close.
        pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(SysError("poll", errno));
        }
        // Checked before the socket is read, so closing wins over datagrams still queued. The
        // eventfd is never drained and stays readable.
        if (fds[1].revents != 0) return std::unexpected(netio::ErrClosed);
      } else if (s->closed.load()) {
        return std::unexpected(netio::ErrClosed);
      }
      // The headers are filled again on every pass because recvmmsg overwrites the name length and
      // message length in them.
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      int got = ::recvmmsg(s->fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        // An empty socket sends the next pass to poll(); any other error clears wait, so the next
        // pass reads at once.
        wait = errno == EAGAIN || errno == EWOULDBLOCK;
        if (wait || errno == EINTR) continue;
        // An ICMP error queued on the socket (a peer's port was closed)
        // fails one read; the socket stays usable.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return std::unexpected(SysError("recvmmsg", errno));
      }
      size_t kept = 0;
      // Drops datagrams whose source does not parse and closes the gaps. If entry 1 of 3 is
      // dropped, entry 2 moves to slot 1 and the result is 2. kept never exceeds i, so no unread
      // entry is overwritten.
      for (int i = 0; i < got; ++i) {
        auto ep = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]),
                                         msgs[i].msg_hdr.msg_namelen);
        if (!ep) continue;
        if (kept != static_cast<size_t>(i)) {
          std::memmove(bufs[kept].data(), bufs[i].data(), msgs[i].msg_len);
        }
        sizes[kept] = msgs[i].msg_len;
        // Unmapping gives an IPv4 peer the same endpoint form that Send and ParseEndpoint use.
        eps[kept] = Endpoint(ep->ip().Unmap(), ep->port());
        ++kept;
      }
      // When every datagram was dropped, the loop reads again instead of returning an empty batch.
      if (kept > 0) return kept;
    }
  };
}

}  // namespace

UdpBind::UdpBind(UdpBindOptions opts) : opts_(std::move(opts)) {
  if (opts_.batch_size == 0) const_cast<size_t&>(opts_.batch_size) = 1;
}

UdpBind::~UdpBind() { (void)Close(); }

// Opens IPv4 first and gives IPv6 the port it got: for port 0, if the kernel picks 40000, IPv6
// asks for 40000 too. The configured address applies to IPv4 only; IPv6 listens on the wildcard.
base::Result<BindOpened> UdpBind::Open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (v4_ || v6_) return std::unexpected(ErrBindAlreadyOpen);
  auto v4addr = base::IPAddr::Parse(opts_.v4_address);
  if (!v4addr || !v4addr->Is4())
    return base::Failf("udp bind: bad IPv4 address {}", opts_.v4_address);
  auto v4 = OpenSocket(AF_INET, Endpoint(*v4addr, port), opts_.socket_buffer, mark_);
  if (!v4) return std::unexpected(v4.error());
  uint16_t bound = LocalPort((*v4)->fd);
  std::shared_ptr<Socket> v6;
  if (opts_.ipv6) {
    auto s =
        OpenSocket(AF_INET6, Endpoint(base::IPAddr::V6({}), bound), opts_.socket_buffer, mark_);
    if (s) {
      v6 = *s;
    } else if (const int* err = s.error().payload<int>(); !err || *err != EAFNOSUPPORT) {
      return std::unexpected(s.error());
    }
  }
  // The members are set only after both steps are done, so a failed Open leaves the bind closed
  // and can be tried again.
  v4_ = *v4;
  v6_ = v6;
  BindOpened out;
  out.port = bound;
  out.receivers.push_back(MakeReceiver(v4_));
  if (v6_) out.receivers.push_back(MakeReceiver(v6_));
  return out;
}

// The flag stops receivers that are between reads and the eventfd wakes those in poll(). Close
// does not wait for them to return. A second call finds both pointers null and succeeds.
base::Status UdpBind::Close() {
  std::lock_guard lk(mu_);
  for (auto* s : {&v4_, &v6_}) {
    if (!*s) continue;
    uint64_t one = 1;
    (*s)->closed.store(true);
    (void)!::write((*s)->wake, &one, sizeof one);
    s->reset();  // the descriptor closes once the receive functions let go too
  }
  return base::Ok();
}

base::Status UdpBind::SetMark(uint32_t mark) {
  std::lock_guard lk(mu_);
  // Stored even with no socket open, so that the next Open applies it.
  mark_ = mark;
  for (auto* s : {&v4_, &v6_}) {
    if (*s && ::setsockopt((*s)->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return std::unexpected(SysError("set the socket mark", errno));
    }
  }
  return base::Ok();
}

base::Status UdpBind::Send(std::span<const Bytes> datagrams, const Endpoint& to) {
  // The IPv6 socket carries no IPv4, so a mapped address must be unmapped before the socket is
  // chosen.
  Endpoint dst(to.ip().Unmap(), to.port());
  std::shared_ptr<Socket> s;
  {
    // The lock covers only the pointer copy. A slow send does not hold up Close, and the copy
    // keeps the socket alive until the send ends.
    std::lock_guard lk(mu_);
    s = dst.ip().Is4() ? v4_ : v6_;
  }
  // Reached after Close, and for an IPv6 destination when only IPv4 is open.
  if (!s) return std::unexpected(SysError("udp bind send", EAFNOSUPPORT));
  sockaddr_storage ss;
  unsigned len = dst.ToSockaddr(&ss);
  size_t n = datagrams.size();
  std::vector<mmsghdr> msgs(n);
  std::vector<iovec> iov(n);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // All headers share one address, as the whole batch goes to a single destination.
    msgs[i].msg_hdr.msg_name = &ss;
    msgs[i].msg_hdr.msg_namelen = len;
  }
  size_t sent = 0;
  // sendmmsg may accept only part of a batch: if it takes 2 of 5, the next call starts at entry 2
  // with 3 left. On an error, the datagrams already counted in sent have gone out.
  while (sent < n) {
    int r = ::sendmmsg(s->fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The send buffer is full. Waits up to 100 ms for room, then tries again whatever poll()
        // returned.
        pollfd p = {s->fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return std::unexpected(SysError(fmt::format("write udp {}", dst.String()), errno));
    }
    sent += static_cast<size_t>(r);
  }
  return base::Ok();
}

base::Result<Endpoint> UdpBind::ParseEndpoint(std::string_view text) {
  auto ep = Endpoint::Parse(text);
  if (!ep) return ep;
  return Endpoint(ep->ip().Unmap(), ep->port());
}

}  // namespace wireguard
