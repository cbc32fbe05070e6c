// Addresses out of IP packet headers, for allowed-IP routing.
#include "wireguard/allowed_ips.h"

namespace wireguard {
namespace {
std::optional<IPAddress> Field(const uint8_t* p, size_t len, size_t off4, size_t off6) {
  if (len < 1) return std::nullopt;
  switch (p[0] >> 4) {
    case 4:
      if (len < 20) return std::nullopt;
      return IPAddress::V4(p + off4);
    case 6:
      if (len < 40) return std::nullopt;
      return IPAddress::V6(p + off6);
    default:
      return std::nullopt;
  }
}
}  // namespace

std::optional<IPAddress> PacketSource(const uint8_t* packet, size_t len) {
  return Field(packet, len, 12, 8);
}

std::optional<IPAddress> PacketDestination(const uint8_t* packet, size_t len) {
  return Field(packet, len, 16, 24);
}

}  // namespace wireguard
