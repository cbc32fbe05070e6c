// The engine's synthetic peer addresses. A peer with several candidate
// addresses is pointed at its probe address (fd52:4c50::/32), which the
// candidate prober of the datagram stack fans out to every candidate; a peer
// reached through a relay session is pointed at its relay address
// (fd52:4c59::/32). Both carry the FNV-1a-64 hash of the device id, written
// big-endian, as their low 64 bits, so each belongs to one peer alone, and
// both use port 51820.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/ip.h"

namespace bindstack {

inline constexpr uint16_t kProbePort = 51820;
inline constexpr uint16_t kRelayPort = 51820;

// fd52:4c50::/32 and fd52:4c59::/32.
const base::Prefix& ProbeEndpointPrefix();
const base::Prefix& RelayEndpointPrefix();

// [fd52:4c50::<fnv1a64(device id)>]:51820; for dev-0123456789ab
// [fd52:4c50::11bd:dbba:55c7:fcab]:51820.
base::AddrPort ProbeEndpointFor(std::string_view device_id);
// [fd52:4c59::<fnv1a64(device id)>]:51820.
base::AddrPort RelayEndpointFor(std::string_view device_id);

// Whether text parses as an address and port inside fd52:4c50::/32 (the
// port is not looked at); text that does not parse is no probe endpoint.
bool IsProbeEndpoint(std::string_view text);

}  // namespace bindstack
