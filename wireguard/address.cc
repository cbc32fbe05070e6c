// Text and socket forms of addresses, prefixes and endpoints.
#include "wireguard/address.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace wireguard {

// The bytes are in network order, as the socket structures hold them, so no swapping is done here
// or in V6.
IPAddress IPAddress::V4(const uint8_t b[4]) {
  IPAddress a;
  a.family_ = 4;
  std::memcpy(a.b_.data(), b, 4);
  return a;
}

IPAddress IPAddress::V6(const uint8_t b[16]) {
  IPAddress a;
  a.family_ = 6;
  std::memcpy(a.b_.data(), b, 16);
  return a;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string text(s);
  uint8_t buf[16];
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return V4(buf);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return V6(buf);
  return std::nullopt;
}

IPAddress IPAddress::Unmap() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (Is6() && std::memcmp(b_.data(), kMapped, 12) == 0) return V4(b_.data() + 12);
  return *this;
}

IPAddress IPAddress::Masked(int bits) const {
  IPAddress m = *this;
  int n = static_cast<int>(size());
  for (int i = 0; i < n; ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    m.b_[i] = keep <= 0 ? 0 : static_cast<uint8_t>(m.b_[i] & (0xff << (8 - keep)));
  }
  return m;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) return inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
  if (Is6()) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return "invalid IP";
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddress::Parse(s.substr(0, slash));
  std::string_view digits = s.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below from overflowing.
  if (!addr || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return std::nullopt;
  return IPPrefix{addr->Masked(bits), bits};
}

bool IPPrefix::Contains(const IPAddress& a) const {
  // The families must match first, since bits counts from the start of a 4-byte or a 16-byte
  // address. An IPv4-mapped address is not found in an IPv4 prefix unless the caller unmaps it.
  return a.Is4() == addr.Is4() && a.Masked(bits) == addr;
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

base::Result<Endpoint> Endpoint::Parse(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // For [::1]:51820 the bracket closes at index 4, so the host is the three characters after the
    // opening one and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return base::Failf("address {}: missing port or bracket", s);
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return base::Failf("address {}: missing port in address", s);
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // Without brackets, ::1:80 could be an address with a port or an address alone, so it is
    // refused.
    if (host.find(':') != std::string_view::npos) {
      return base::Failf("address {}: too many colons in address", s);
    }
  }
  auto addr = IPAddress::Parse(host);
  if (!addr) return base::Failf("address {}: not a literal IP address", s);
  // Five digits give at most 99999, which fits in p, so the range check can wait until after the
  // loop. Port 0 is accepted.
  if (port.empty() || port.size() > 5) return base::Failf("address {}: invalid port", s);
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return base::Failf("address {}: invalid port", s);
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return base::Failf("address {}: invalid port", s);
  return Endpoint(*addr, static_cast<uint16_t>(p));
}

// Writes the address followed by the port, high byte first, and returns the length used: port
// 51820 ends as ca 6c. The buffer has room for the longest case, 16 + 2 bytes.
size_t Endpoint::SourceBytes(uint8_t out[18]) const {
  size_t n = addr_.size();
  std::memcpy(out, addr_.data(), n);
  out[n] = static_cast<uint8_t>(port_ >> 8);
  out[n + 1] = static_cast<uint8_t>(port_);
  return n + 2;
}

// Returns the length of the structure for the family, not of the whole storage. Anything that is
// not IPv4 is written as IPv6, and the memset leaves its flow and scope fields zero.
unsigned Endpoint::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (addr_.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    std::memcpy(&sin->sin_addr, addr_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port_);
  std::memcpy(&sin6->sin6_addr, addr_.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa, unsigned len) {
  // The length is checked before the cast, so a short structure gives nullopt instead of a read
  // past its end.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return Endpoint(IPAddress::V4(reinterpret_cast<const uint8_t*>(&sin->sin_addr)),
                    ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return Endpoint(IPAddress::V6(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)),
                    ntohs(sin6->sin6_port));
  }
  return std::nullopt;
}

std::string Endpoint::String() const {
  // The brackets keep the port apart from the address's own colons, in the form Parse reads back.
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.String(), port_);
  return fmt::format("{}:{}", addr_.String(), port_);
}

}  // namespace wireguard
