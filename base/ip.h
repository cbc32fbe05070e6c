// IP addresses, address-and-port pairs and prefixes, as values.
//
// Printing follows the usual forms: "100.83.0.2", "fd52:4c50::1",
// "100.83.0.2:51820", "[fd52:4c50::1]:51820", "100.83.0.0/24". An IPv4-mapped
// IPv6 address ("::ffff:1.2.3.4") stays IPv6 until Unmap().
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace base {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid (zero) address
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V6(std::array<uint8_t, 16> b);
  // Parses a dotted IPv4 or an IPv6 text (no brackets, no zone).
  static Result<IPAddr> Parse(std::string_view s);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // IPv6 holding an IPv4-mapped address (::ffff:a.b.c.d).
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
  IPAddr Unmap() const;
  // IPv4 as IPv4-mapped IPv6; IPv6 unchanged.
  IPAddr To6() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;          // 127/8, ::1
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsCGNAT() const;             // 100.64.0.0/10
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // 4 or 16 bytes; bytes16() is the IPv6 form (IPv4 mapped).
  std::array<uint8_t, 4> bytes4() const;
  std::array<uint8_t, 16> bytes16() const;
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  std::string String() const;  // "invalid IP" for the zero address

  auto operator<=>(const IPAddr&) const = default;

 private:
  uint8_t family_ = 0;           // 0, 4 or 6
  std::array<uint8_t, 16> b_{};  // IPv4 in the first four bytes
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr ip, uint16_t port) : ip_(ip), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80".
  static Result<AddrPort> Parse(std::string_view s);

  const IPAddr& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }

  std::string String() const;  // with brackets for IPv6

  // Socket address forms. ToSockaddr fills an IPv4 or IPv6 address as the
  // address is (call Unmap or To6 first to choose); returns its length.
  unsigned ToSockaddr(sockaddr_storage* out) const;
  static Result<AddrPort> FromSockaddr(const sockaddr* sa, unsigned len);

  auto operator<=>(const AddrPort&) const = default;

 private:
  IPAddr ip_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  // The address is kept as given; Masked() clears the host bits.
  Prefix(IPAddr ip, int bits) : ip_(ip), bits_(bits) {}
  // "100.83.0.0/24", "fd52:4c50::/32".
  static Result<Prefix> Parse(std::string_view s);

  const IPAddr& ip() const { return ip_; }
  int bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid() && bits_ >= 0 && bits_ <= ip_.BitLen(); }
  Prefix Masked() const;
  bool Contains(const IPAddr& a) const;  // same family only

  std::string String() const;

  auto operator<=>(const Prefix&) const = default;

 private:
  IPAddr ip_;
  int bits_ = -1;
};

// Splits "host:port" or "[host]:port" (Go's net.SplitHostPort).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base

template <>
struct fmt::formatter<base::IPAddr> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const base::IPAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<base::AddrPort> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const base::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<base::Prefix> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const base::Prefix& a, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(a.String(), ctx);
  }
};
