// Dial paths: the single attempt on kernel sockets, the family retry and the
// bound dials through each live interface.
#include "egress/dial_paths.h"

#include "base/ip.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "netio/kernel.h"
#include "platform/interface_bind.h"
#include "platform/interfaces.h"

namespace egress {
namespace {

std::string LowerFirst(std::string s) {
  // The cast matters because tolower is undefined for a negative char other than EOF, and a byte
  // above 127 may be negative where char is signed. An empty text is returned as it came.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Turns an errno value into text such as "connect: connection refused" and keeps the number as a
// payload, so that callers can test for it without reading the text. Callers pass errno straight
// from the failed call, before a later call can change it.
base::Error SysError(std::string_view call, int err) {
  return base::WithPayload(fmt::format("{}: {}", call, LowerFirst(std::strerror(err))),
                           netio::Errno{err});
}

// "dial <network>: <why>", an address error.
base::Error AddrFailure(std::string_view network, std::string why) {
  return base::WithPayload(fmt::format("dial {}: {}", network, why), DialAddrError{});
}

// Any text other than the two exact names gives AF_UNSPEC, so an unknown network must be refused
// before this is asked; DialAttempt does that first.
int FamilyOf(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

// Closes a descriptor on scope exit unless released.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same number twice, and by the second close the system may have
  // given that number to a descriptor opened by another thread.
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // After this the caller owns the descriptor: fd_ becomes -1, which the destructor's test skips.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Connects one socket to ip:port. The attempt context's end (its own limit
// or the caller's) wakes the wait through an eventfd.
ConnResult ConnectOne(const base::Context& ctx, const base::Context& caller,
                      std::string_view network, const base::IPAddr& ip, uint16_t port,
                      const SocketControl& control) {
  const base::AddrPort target(ip, port);
  // Every failure below goes through here, so each carries the IP in a DialOpError.
  // OtherFamilyNetwork reads that IP to choose the family of the retry.
  auto fail = [&](const base::Error& cause) -> ConnResult {
    return base::Fail(base::WithPayload(fmt::format("dial {} {}: {}", network, target, cause),
                                        DialOpError{std::string(network), ip}, cause));
  };
  // Why the wait ended early: the caller's end keeps its error (so callers
  // can test for cancellation), the attempt's own limit is a time-out.
  auto ended = [&]() -> base::Error { return caller.Done() ? caller.Err() : netio::ErrTimeout; };

  sockaddr_storage ss{};
  const socklen_t sslen = target.ToSockaddr(&ss);
  const int family = ss.ss_family;
  // Non-blocking, so that connect returns at once and the waiting is done in poll, where the
  // eventfd can end it. A blocking connect could not be woken when the context ends.
  FD sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(SysError("socket", errno));
  // The control runs before connect because DialBound uses it to bind the socket to an interface,
  // which has to be in place when the connection is started.
  if (control) {
    if (auto st = control(sock.get(), family); !st) return fail(st.error());
  }
  FD wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(SysError("eventfd", errno));
  {
    // Reset before wake closes (the destructor order below), so the
    // callback never writes to a closed descriptor.
    const int wfd = wake.get();
    base::Context::Registration reg = ctx.OnDone([wfd] {
      uint64_t one = 1;
      (void)!::write(wfd, &one, sizeof one);
    });
    // Looked at after the callback is registered: an end before this point is caught here, and a
    // later one makes the eventfd readable for poll.
    if (ctx.Done()) return fail(ended());
    int rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&ss), sslen);
    // An interrupted connect is not repeated: the system goes on connecting in the background, so
    // EINTR is waited out just like EINPROGRESS. When rc is 0 the connection is already made and
    // the loop is skipped.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return fail(SysError("connect", errno));
    while (rc != 0) {
      pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {wfd, POLLIN, 0}};
      // No time-out is given to poll, as the attempt's limit arrives through the wake descriptor.
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(SysError("poll", errno));
      }
      // The wake is tested before the socket, so when both are ready at once the ended context
      // wins and no connection is handed out.
      if (fds[1].revents != 0 || ctx.Done()) return fail(ended());
      if (fds[0].revents == 0) continue;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A socket is also reported ready when its connection failed, so SO_ERROR tells the outcome.
      // Reading it clears the pending error, which is why the value is kept in soerr.
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
      if (soerr != 0) return fail(SysError("connect", soerr));
      sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      // A zero SO_ERROR alone does not prove a connection; having a peer does. ENOTCONN means it
      // is not connected yet, so the loop polls again.
      if (::getpeername(sock.get(), reinterpret_cast<sockaddr*>(&peer), &plen) == 0) break;
      if (errno != ENOTCONN) return fail(SysError("getpeername", errno));
    }
  }
  // From release() on, sock no longer closes the descriptor; on the earlier failure returns its
  // destructor does.
  auto conn = netio::KernelConn::Adopt(sock.release(), "tcp");
  if (!conn) return fail(conn.error());
  return std::shared_ptr<netio::Conn>(std::move(*conn));
}

// The addresses of host for family: an IP literal as it is, a name through
// the system's resolver (which cannot be cut short; the context is looked
// at after it).
base::Result<std::vector<base::IPAddr>> Resolve(const base::Context& ctx, std::string_view network,
                                                const std::string& host, int family) {
  std::vector<base::IPAddr> found;
  if (auto lit = base::IPAddr::Parse(host)) {
    found.push_back(lit->Unmap());
  } else {
    addrinfo hints{};
    // Both families are asked for even when only one is wanted, and the choice is made below. A
    // name that has only IPv4 addresses then gives "tcp6" a DialAddrError, which
    // IsNoSuitableAddress recognises, instead of a plain lookup failure.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // The context's end takes precedence over the lookup's outcome, and a list that did arrive has
    // to be freed before returning.
    if (base::Error e = ctx.Err()) {
      if (rc == 0) ::freeaddrinfo(res);
      return base::Fail(base::Wrapf(e, "dial {}: lookup {}: {}", network, host, e));
    }
    if (rc != 0) {
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host"
                        : rc == EAI_SYSTEM                     ? LowerFirst(std::strerror(errno))
                                                               : LowerFirst(::gai_strerror(rc));
      return base::Failf("dial {}: lookup {}: {}", network, host, why);
    }
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      auto ap = base::AddrPort::FromSockaddr(a->ai_addr, a->ai_addrlen);
      if (!ap) continue;
      base::IPAddr ip = ap->ip().Unmap();
      if (std::find(found.begin(), found.end(), ip) == found.end()) found.push_back(ip);
    }
    ::freeaddrinfo(res);
  }
  std::vector<base::IPAddr> usable;
  for (const auto& ip : found) {
    // For AF_INET the comparison is true == Is4(), keeping IPv4; for AF_INET6 it is false ==
    // Is4(), keeping the rest.
    if (family == AF_UNSPEC || (family == AF_INET) == ip.Is4()) usable.push_back(ip);
  }
  // A successful result is therefore never empty, which DialAttempt relies on to have an error to
  // return.
  if (usable.empty()) {
    return base::Fail(
        AddrFailure(network, fmt::format("address {}: no suitable address found", host)));
  }
  return usable;
}

bool IsIPLiteral(const std::string& host) {
  std::string_view h = host;
  // The zone is cut off before parsing, so "fe80::1%eth0" is tested as "fe80::1" and counts as a
  // literal.
  if (size_t pct = h.find('%'); pct != std::string_view::npos) h = h.substr(0, pct);  // a zone
  return base::IPAddr::Parse(h).has_value();
}

}  // namespace

ConnResult DialAttempt(const base::Context& ctx, std::string_view network, std::string_view address,
                       const SocketControl& control) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Failf("dial {}: unknown network {}", network, network);
  }
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(AddrFailure(network, hp.error().text()));
  uint16_t port = 0;
  {
    const std::string& p = hp->second;
    unsigned long v = 0;
    // At most five digits are accepted: "443" builds up as 4, 44, 443, while "65536" passes this
    // test and is refused by the range check. For longer or non-digit text v may wrap, but ok is
    // already false then.
    bool ok = !p.empty() && p.size() <= 5;
    for (char c : p) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || v > 65535)
      return base::Fail(AddrFailure(network, fmt::format("address {}: invalid port", address)));
    port = static_cast<uint16_t>(v);
  }
  if (base::Error e = ctx.Err())
    return base::Fail(base::Wrapf(e, "dial {} {}: {}", network, address, e));

  // One limit covers the lookup and all the addresses together, not each address. ConnectOne gets
  // both contexts to tell this limit from the caller's own end.
  auto [attempt, cancel] = base::WithTimeout(ctx, kDialTimeout);
  auto ips = Resolve(attempt, network, hp->first, FamilyOf(network));
  if (!ips) {
    cancel();
    return base::Fail(ips.error());
  }
  base::Error first;
  for (const auto& ip : *ips) {
    auto c = ConnectOne(attempt, ctx, network, ip, port, control);
    if (c) {
      cancel();
      return c;
    }
    // The first failure is the one kept, so its IP decides the retry. If an IPv6 address comes
    // first and uses up the ten seconds, the loop stops, and DialBothFamilies dials "tcp4" with a
    // fresh limit.
    if (!first) first = c.error();
    if (attempt.Done()) break;
  }
  cancel();
  return base::Fail(first);
}

ConnResult DialLive(const base::Context& ctx, std::string_view network, std::string_view address) {
  // A loopback destination is reached through loopback alone: bound to
  // another interface, a refused dial would only be refused again, after
  // each interface's own time-out.
  if (auto ap = base::AddrPort::Parse(address); ap && ap->ip().IsLoopback())
    return DialEveryPath(ctx, network, address, {});
  return DialEveryPath(ctx, network, address, LivePaths());
}

ConnResult DialEveryPath(const base::Context& ctx, std::string_view network,
                         std::string_view address, const std::vector<PathIface>& paths) {
  auto c = DialBothFamilies(ctx, network, address);
  if (c) return c;
  const base::Error first = c.error();
  std::vector<std::string> notes;
  for (const PathIface& p : paths) {
    // Checked before each interface, so an ended context stops the sequence; the notes gathered so
    // far still go into the error.
    if (ctx.Done()) break;
    auto b = DialBound(ctx, network, address, p.index);
    if (b) return b;
    notes.push_back(fmt::format("via {}: {}", p.name, b.error()));
  }
  if (notes.empty()) return base::Fail(first);
  // Only the ordinary failure is wrapped; the bound ones are added as text. Tests with base::As or
  // for cancellation therefore see the ordinary dial's cause.
  return base::Fail(base::Wrapf(first, "{}; {}", first, fmt::join(notes, "; ")));
}

std::vector<PathIface> LivePaths() {
  // A failed listing is not reported: with no paths, DialEveryPath gives the ordinary dial's
  // failure alone.
  auto ifaces = platform::Interfaces();
  if (!ifaces) return {};
  std::vector<PathIface> all;
  all.reserve(ifaces->size());
  for (auto& i : *ifaces) {
    all.push_back(
        PathIface{i.name, i.index, i.up, i.loopback, i.point_to_point, std::move(i.addrs)});
  }
  return AlternatePaths(all);
}

std::vector<PathIface> AlternatePaths(const std::vector<PathIface>& paths) {
  std::vector<PathIface> keep;
  for (const PathIface& p : paths) {
    if (!p.up || p.loopback || p.point_to_point) continue;
    // One global unicast address of either family is enough. An interface with only link-local
    // addresses is dropped, as it could not reach a distant host.
    bool global = std::any_of(p.addrs.begin(), p.addrs.end(),
                              [](const base::IPAddr& a) { return a.IsGlobalUnicast(); });
    if (global) keep.push_back(p);
  }
  return keep;
}

ConnResult DialBothFamilies(const base::Context& ctx, std::string_view network,
                            std::string_view address) {
  return DialBothFamilies(ctx, network, address,
                          [](const base::Context& c, std::string_view n, std::string_view a) {
                            return DialAttempt(c, n, a);
                          });
}

ConnResult DialBothFamilies(const base::Context& ctx, std::string_view network,
                            std::string_view address, const AttemptFunc& dial) {
  auto c = dial(ctx, network, address);
  if (c) return c;
  const base::Error first = c.error();
  const std::string other = OtherFamilyNetwork(network, first);
  // An empty name means there is no other family to try: the network already fixed one, or the
  // failure names no IP, as after a failed lookup.
  if (other.empty() || ctx.Done()) return base::Fail(first);
  auto hp = base::SplitHostPort(address);
  // An IP literal has a single family, so a second dial could only end in an address error.
  if (!hp || IsIPLiteral(hp->first)) return base::Fail(first);
  auto again = dial(ctx, other, address);
  if (again) return again;
  if (IsNoSuitableAddress(again.error())) return base::Fail(first);
  return base::Fail(JoinErr(first, again.error()));
}

std::string OtherFamilyNetwork(std::string_view network, const base::Error& err) {
  if (network != "tcp") return "";
  const DialOpError* op = base::As<DialOpError>(err);
  // The payload is also looked for in errors from a scripted dialer, so an unset IP is ruled out
  // before its family is asked.
  if (op == nullptr || !op->ip.IsValid()) return "";
  // Unmap: an IPv4-mapped IPv6 address is an IPv4 destination.
  return op->ip.Unmap().Is4() ? "tcp6" : "tcp4";
}

ConnResult DialBound(const base::Context& ctx, std::string_view network, std::string_view address,
                     int index) {
  // The index is captured by value, and the same control prepares the socket of every address that
  // DialAttempt tries.
  SocketControl bind = [index](int fd, int family) {
    return platform::BindToInterface(fd, family, index);
  };
  if (network != "tcp") return DialAttempt(ctx, network, address, bind);
  // The families are dialled apart, each with its own kDialTimeout, so an unanswering IPv4 address
  // cannot use up the time for IPv6. One interface can thus take up to two limits.
  auto v4 = DialAttempt(ctx, "tcp4", address, bind);
  if (v4) return v4;
  auto v6 = DialAttempt(ctx, "tcp6", address, bind);
  if (v6) return v6;
  if (IsNoSuitableAddress(v6.error())) return base::Fail(v4.error());
  return base::Fail(JoinErr(v4.error(), v6.error()));
}

base::Error JoinErr(const base::Error& first, const base::Error& second) {
  // The order of the arguments matters: first stays the testable cause, so its DialOpError can
  // still be found, while second survives only as text.
  return base::Wrapf(first, "{}; {}", first, second);
}

bool IsNoSuitableAddress(const base::Error& err) { return base::As<DialAddrError>(err) != nullptr; }

}  // namespace egress
