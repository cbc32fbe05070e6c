// Addresses as the device handles them: an IP address, a prefix of the
// allowed-IP table, and an endpoint (one remote address and port, the only
// kind of endpoint the bind contract carries).
//
// Texts are the usual forms: "100.83.0.2", "fd52:4c50::1", "100.83.0.2/32",
// "100.83.0.2:51820", "[fd52:4c50::1]:51820". An IPv4-mapped IPv6 address is
// IPv6 until Unmap().
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace wireguard {

class IPAddress {
 public:
  IPAddress() = default;  // invalid
  static IPAddress V4(const uint8_t b[4]);
  static IPAddress V6(const uint8_t b[16]);
  // Dotted IPv4 or IPv6 text, no brackets or zone.
  static std::optional<IPAddress> Parse(std::string_view s);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  IPAddress Unmap() const;
  // The address bytes: 4 for IPv4, 16 for IPv6.
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }
  // The address with every bit past the first bits cleared.
  IPAddress Masked(int bits) const;

  std::string String() const;
  auto operator<=>(const IPAddress&) const = default;

 private:
  uint8_t family_ = 0;
  std::array<uint8_t, 16> b_{};
};

struct IPPrefix {
  IPAddress addr;  // masked
  int bits = 0;

  // "a.b.c.d/n" or "x::y/n"; the host bits are cleared.
  static std::optional<IPPrefix> Parse(std::string_view s);
  bool Contains(const IPAddress& a) const;
  std::string String() const;
  auto operator<=>(const IPPrefix&) const = default;
};

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(IPAddress addr, uint16_t port) : addr_(addr), port_(port) {}
  // "ip:port" or "[ip]:port" with a literal address.
  static base::Result<Endpoint> Parse(std::string_view s);

  const IPAddress& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // The bytes a cookie is bound to: the address, then the port.
  size_t SourceBytes(uint8_t out[18]) const;

  unsigned ToSockaddr(sockaddr_storage* out) const;
  static std::optional<Endpoint> FromSockaddr(const sockaddr* sa, unsigned len);

  std::string String() const;
  auto operator<=>(const Endpoint&) const = default;

 private:
  IPAddress addr_;
  uint16_t port_ = 0;
};

}  // namespace wireguard
