// SplitBind: binding the two sockets on one port (with the port race for
// a request for any port), the receive functions and the sends.
#include "bindstack/split_bind.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bindstack {
namespace {

// A system error as the system words it, in lower case, carrying its errno.
base::Error systemError(int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for a negative char, hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::WithPayload(std::move(text), netio::Errno{err});
}

base::Result<std::shared_ptr<netio::UDPConn>> listenUDP(std::string_view network, uint16_t port) {
  netio::UDPOptions opts;
  // Without this, a socket on [::] could also claim the IPv4 side of the port and collide with the
  // IPv4 socket that Open has just bound to the same number.
  opts.v6_only = true;
  std::string address =
      network == "udp6" ? fmt::format("[::]:{}", port) : fmt::format("0.0.0.0:{}", port);
  return netio::ListenUDP(network, address, opts);
}

// Raises both buffers to kSocketBufferSize. The forcing options pass the
// system's ceiling when the process may; otherwise the plain ones give
// what the ceiling allows. Failures are of no consequence.
void sizeSocketBuffers(netio::UDPConn& sock) {
  int fd = sock.fd();
  int size = kSocketBufferSize;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

// The function shares ownership of the socket, so the object outlives Close dropping the bind's
// own handle. Each call takes one datagram into slot 0, in line with a BatchSize of 1; the three
// spans must hold at least one element.
wireguard::ReceiveFunc receiver(std::shared_ptr<netio::UDPConn> sock) {
  return [sock = std::move(sock)](std::span<const wireguard::MutableBytes> bufs,
                                  std::span<size_t> sizes,
                                  std::span<wireguard::Endpoint> eps) -> base::Result<size_t> {
    auto got = sock->ReadFrom(bufs[0].data(), bufs[0].size());
    if (!got) return base::Fail(got.error());
    sizes[0] = got->first;
    eps[0] = unmapAddrPort(got->second);
    return size_t{1};
  };
}

}  // namespace

base::AddrPort unmapAddrPort(const base::AddrPort& ap) {
  return base::AddrPort(ap.ip().Unmap(), ap.port());
}

SplitBind::SplitBind() : SplitBind(listenUDP) {}
SplitBind::SplitBind(UdpOpener open) : open_(std::move(open)) {}
// An error from closing has nowhere to go in a destructor, so it is discarded.
SplitBind::~SplitBind() { (void)Close(); }

std::shared_ptr<SplitBind> NewSplitBind() { return std::make_shared<SplitBind>(); }

// Sockets stay in locals until both families are settled. A failure on the way therefore leaves
// the members empty and the bind closed, and Open can be called again.
base::Result<wireguard::BindOpened> SplitBind::Open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (open_now_) return base::Fail(wireguard::ErrBindAlreadyOpen);

  std::shared_ptr<netio::UDPConn> v4, v6;
  base::Error lost;  // the last IPv6 failure of the port race
  int attempts = 0;
  // One first try and up to 64 retries. Only a lost port race goes round again; every other
  // outcome breaks out or returns.
  while (attempts <= kPortRaceRetries) {
    v4 = nullptr;
    auto r4 = open_("udp4", port);
    if (r4) {
      v4 = *r4;
    } else if (netio::ErrnoOf(r4.error()) != EAFNOSUPPORT) {
      return base::Fail(base::Wrapf(r4.error(), "engine: bind udp4 port {}: {}", port, r4.error()));
    }
    // IPv6 asks for the number IPv4 really got. For port 0, if the system gives IPv4 port 40000,
    // IPv6 is asked for 40000. With no IPv4 socket the request passes through as it came.
    uint16_t port6 = v4 ? v4->LocalAddr().port() : port;
    auto r6 = open_("udp6", port6);
    if (r6) {
      v6 = *r6;
      break;
    }
    int err = netio::ErrnoOf(r6.error());
    // Only a request for any port can be retried, since a new try may get another number. A fixed
    // port that is in use would be the same next time, so it falls through to the error below.
    if (port == 0 && err == EADDRINUSE) {
      // The number the system gave IPv4 is taken for IPv6: let it pick anew.
      if (v4) (void)v4->Close();
      v4 = nullptr;
      lost = r6.error();
      ++attempts;
      continue;
    }
    if (err == EAFNOSUPPORT) break;  // IPv4 alone
    // The IPv4 socket is already bound, so it is closed before the failure is reported.
    if (v4) (void)v4->Close();
    return base::Fail(base::Wrapf(r6.error(), "engine: bind udp6 port {}: {}", port6, r6.error()));
  }
  if (attempts > kPortRaceRetries) {
    return base::Fail(base::Wrapf(lost,
                                  "engine: bind udp6 beside udp4: the port race lost {} times: {}",
                                  kPortRaceRetries, lost));
  }
  // Reached with neither socket when the system supports neither family; each lack alone is
  // tolerated above.
  if (!v4 && !v6) return base::Fail(systemError(EAFNOSUPPORT));

  wireguard::BindOpened opened;
  if (v4) {
    sizeSocketBuffers(*v4);
    opened.receivers.push_back(receiver(v4));
  }
  if (v6) {
    sizeSocketBuffers(*v6);
    opened.receivers.push_back(receiver(v6));
  }
  // The port and the receivers are taken before the handles move into the members, as v4 and v6
  // are null after that. When both sockets exist they share one port, so either could be asked.
  opened.port = v6 ? v6->LocalAddr().port() : v4->LocalAddr().port();
  v4_ = std::move(v4);
  v6_ = std::move(v6);
  open_now_ = true;
  return opened;
}

// A failure on one socket does not keep the other from being closed. Both handles are dropped and
// the bind counts as closed even when an error is returned, so a second Close finds no sockets and
// Open may follow.
base::Status SplitBind::Close() {
  std::lock_guard lk(mu_);
  std::vector<base::Error> errs;
  for (auto* sock : {&v4_, &v6_}) {
    if (*sock) {
      if (auto st = (*sock)->Close(); !st) errs.push_back(st.error());
      *sock = nullptr;
    }
  }
  open_now_ = false;
  if (base::Error e = base::Join(std::move(errs))) return base::Fail(e);
  return base::Ok();
}

base::Status SplitBind::SetMark(uint32_t) { return base::Ok(); }

base::Status SplitBind::Send(std::span<const wireguard::Bytes> datagrams,
                             const wireguard::Endpoint& to) {
  base::AddrPort dst = unmapAddrPort(to);
  std::shared_ptr<netio::UDPConn> sock;
  {
    // The lock covers only the copy of the handle. The writes run without it, so they do not hold
    // up Open or Close, and the copy keeps the socket object alive if Close runs meanwhile.
    std::lock_guard lk(mu_);
    sock = dst.ip().Is4() ? v4_ : v6_;
  }
  // A closed bind and a family that could not be opened give the same error here.
  if (!sock) return base::Fail(systemError(EAFNOSUPPORT));
  for (const auto& d : datagrams) {
    // The first failure ends the batch: datagrams before it have been written, those after it are
    // not tried.
    if (auto n = sock->WriteTo(d.data(), d.size(), dst); !n) return base::Fail(n.error());
  }
  return base::Ok();
}

base::Result<wireguard::Endpoint> SplitBind::ParseEndpoint(std::string_view text) {
  auto ap = base::AddrPort::Parse(text);
  if (!ap) return base::Fail(ap.error());
  return unmapAddrPort(*ap);
}

}  // namespace bindstack
