// Socket addresses: network names, resolving and printing.
#include "netio/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/ip.h"
#include "netio/errors.h"
#include "netio/kernel.h"

namespace netio::detail {

namespace {

// Translates between text and kernel socket addresses in both directions. Network names become a
// family and socket type, and "host:port" text goes through SplitAddress and then Resolve, which
// yields one SockAddr per usable address. In the other direction, LocalText and PeerText ask the
// kernel for a socket's address and print it with SockAddrText. The functions keep no state
// between calls, and a SockAddr's len must match what its family needs, because bind and the
// printing code rely on it.
base::Error UnknownNetwork(std::string_view network) {
  return base::Errorf("unknown network {}", network);
}

}  // namespace

base::Result<Network> ParseStreamNetwork(std::string_view network) {
  Network n{std::string(network), SOCK_STREAM, AF_UNSPEC};
  if (network == "tcp") return n;
  if (network == "tcp4")
    n.family = AF_INET;
  else if (network == "tcp6")
    n.family = AF_INET6;
  else if (network == "unix")
    n.family = AF_UNIX;
  else
    return std::unexpected(UnknownNetwork(network));
  return n;
}

base::Result<Network> ParseDatagramNetwork(std::string_view network) {
  Network n{std::string(network), SOCK_DGRAM, AF_UNSPEC};
  if (network == "udp") return n;
  if (network == "udp4")
    n.family = AF_INET;
  else if (network == "udp6")
    n.family = AF_INET6;
  else
    return std::unexpected(UnknownNetwork(network));
  return n;
}

bool SockAddr::IsWildcard() const {
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  }
  return false;
}

// The length is checked before each IP cast, so a truncated address yields "" instead of a read
// past its end.
std::string SockAddrText(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    // Link-local addresses are ambiguous without their interface, so the scope is appended, as in
    // "[fe80::1%eth0]:80". The number stands in when the interface has no name, for instance after
    // its removal.
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE];
      host += '%';
      host += if_indextoname(in6->sin6_scope_id, ifname) ? std::string(ifname)
                                                         : std::to_string(in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    // The kernel's length covers the family field too, so the name is what remains after it. An
    // unnamed socket has nothing left and gives n = 0.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (n == 0) return "@";
    // An abstract name may contain NUL bytes, so its end comes from the length and not from a
    // terminator.
    if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  }
  return "";
}

std::string LocalText(int fd) {
  SockAddr a;
  // getsockname reads len as the buffer's capacity and overwrites it with the address's real
  // length, so it must be set first.
  a.len = sizeof a.ss;
  if (getsockname(fd, a.sa(), &a.len) != 0) return "";
  return SockAddrText(a);
}

std::string PeerText(int fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  if (getpeername(fd, a.sa(), &a.len) != 0) return "";
  return SockAddrText(a);
}

base::Result<SockAddr> UnixSockAddr(std::string_view path) {
  SockAddr a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.ss);
  un->sun_family = AF_UNIX;
  // A path needs room for its terminating NUL, so one that fills sun_path exactly is refused. The
  // same limit applies to abstract names.
  if (path.empty() || path.size() >= sizeof un->sun_path) {
    return std::unexpected(base::WithPayload(ErrnoText(EINVAL), Errno{EINVAL}));
  }
  memcpy(un->sun_path, path.data(), path.size());
  // The length decides which name the kernel sees. "@foo" counts 4 bytes, the NUL plus "foo";
  // "/tmp/s" counts 6 and one more for its terminator, which the zeroed storage already supplies.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    un->sun_path[0] = '\0';  // abstract: the name is the bytes after the NUL, no terminator
  } else {
    a.len += 1;
  }
  return a;
}

base::Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  const std::string& p = hp->second;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first non-digit and still succeeds, so the end check is what rejects
  // "80x". "70000" fits in unsigned and is caught by the range check, before the cast could wrap
  // it.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return base::Failf("address {}: invalid port", address);
  }
  return std::pair{hp->first, static_cast<uint16_t>(port)};
}

base::Result<std::vector<SockAddr>> Resolve(const base::Context& ctx, int family,
                                            std::string_view host_in, uint16_t port, bool passive) {
  std::string host(host_in);
  if (host.empty()) {
    if (passive) {
      host = family == AF_INET ? "0.0.0.0" : "::";
    } else {
      host = family == AF_INET6 ? "::1" : "127.0.0.1";
    }
  }
  addrinfo hints{};
  // The literal attempt accepts either family on purpose. "::1" with AF_INET then parses, is
  // dropped by the family filter below and gives "no suitable address" without a lookup.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address; the socket type is the caller's
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string service = std::to_string(port);

  addrinfo* res = nullptr;
  bool literal = getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0;
  if (!literal) {
    if (base::Error e = ctx.Err()) return std::unexpected(e);
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = family;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // getaddrinfo cannot be interrupted by ctx, so a cancellation during the lookup is noticed
    // only now. A result that did arrive must be freed before leaving.
    if (base::Error e = ctx.Err()) {
      if (rc == 0) freeaddrinfo(res);
      return std::unexpected(e);
    }
    if (rc != 0) {
      std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                        : rc == EAI_SYSTEM                   ? ErrnoText(errno)
                                                             : gai_strerror(rc);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return base::Failf("lookup {}: {}", host, why);
    }
  }
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (family != AF_UNSPEC && ai->ai_family != family) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr a;
    memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  // The addresses were copied into out, so the list can go before the result is checked. An empty
  // result is an error, which lets callers use front() unchecked.
  freeaddrinfo(res);
  if (out.empty()) return base::Failf("address {}: no suitable address found", host);
  return out;
}

}  // namespace netio::detail
