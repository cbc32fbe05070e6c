// Addresses out of IP packet headers, for allowed-IP routing.
#include "wireguard/allowed_ips.h"

namespace wireguard {
namespace {
// Picks one address out of a raw IP packet: the version nibble selects the IPv4 or IPv6 offset,
// and the two exported functions differ only in the offsets they pass.
std::optional<base::IPAddr> Field(const uint8_t* p, size_t len, size_t off4, size_t off6) {
  if (len < 1) return std::nullopt;
  switch (p[0] >> 4) {
    case 4:
      // The fixed header is 20 bytes here and 40 for IPv6, so reads up to bytes 19 and 39 stay
      // inside.
      if (len < 20) return std::nullopt;
      return base::IPAddr::V4(p[off4], p[off4 + 1], p[off4 + 2], p[off4 + 3]);
    case 6: {
      if (len < 40) return std::nullopt;
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), p + off6, 16);
      return base::IPAddr::V6(b);
    }
    default:
      return std::nullopt;
  }
}
}  // namespace

std::optional<base::IPAddr> PacketSource(const uint8_t* packet, size_t len) {
  return Field(packet, len, 12, 8);
}

std::optional<base::IPAddr> PacketDestination(const uint8_t* packet, size_t len) {
  return Field(packet, len, 16, 24);
}

}  // namespace wireguard
