// Socket addresses: the networks netio knows, resolving "host:port" into
// socket addresses, and printing socket addresses as text.
//
// Private to netio.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace netio::detail {

// What a network name means: "tcp", "tcp4", "tcp6", "unix", "udp", "udp4", "udp6".
struct Network {
  std::string name;
  int socktype = SOCK_STREAM;
  int family = AF_UNSPEC;  // AF_UNSPEC for "tcp" and "udp" (either family)
  bool IsUnix() const { return family == AF_UNIX; }
};

// Parses a stream network (tcp, tcp4, tcp6, unix) or a datagram one (udp, udp4, udp6).
base::Result<Network> ParseStreamNetwork(std::string_view network);
base::Result<Network> ParseDatagramNetwork(std::string_view network);

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  bool IsWildcard() const;
};

// "1.2.3.4:80", "[::1]:80" (an IPv4-mapped IPv6 address prints as IPv4), a
// Unix socket's path, "@name" for an abstract one, "@" for an unnamed one.
std::string SockAddrText(const sockaddr* sa, socklen_t len);
inline std::string SockAddrText(const SockAddr& a) { return SockAddrText(a.sa(), a.len); }

// The local or peer address of a socket as text ("" when it cannot be read).
std::string LocalText(int fd);
std::string PeerText(int fd);

// A Unix socket address for a path; a leading "@" names an abstract socket.
base::Result<SockAddr> UnixSockAddr(std::string_view path);

// Splits "host:port" and parses the port (0-65535).
base::Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address);

// Resolves host for family (AF_INET, AF_INET6 or AF_UNSPEC) to socket
// addresses with port. An IP literal is taken as it is; a name goes to the
// system resolver, with ctx looked at before and after. An empty host is
// the wildcard address when passive, else the loopback address.
base::Result<std::vector<SockAddr>> Resolve(const base::Context& ctx, int family,
                                            std::string_view host, uint16_t port, bool passive);

}  // namespace netio::detail
