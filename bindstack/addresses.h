// The engine's synthetic peer addresses. A peer with several candidate
// addresses is pointed at its probe address (fd52:4c50::/32), which the
// candidate prober of the datagram stack fans out to every candidate; a peer
// reached through a relay session is pointed at its relay address
// (fd52:4c59::/32). Both carry the FNV-1a-64 hash of the device id, written
// big-endian, as their low 64 bits, and both use port 51820. Two device ids
// may still hash alike: the peer-list check (engine/peer_list.h) keeps the
// first peer of a list for an address and leaves the others out, and the
// relay and probe binds never let a second peer take over the first one's
// leg or candidates.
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

// The hash of a device id that both synthetic addresses carry.
uint64_t DeviceIdHash(std::string_view device_id);

// For its lifetime, makes DeviceIdHash (and so both synthetic addresses)
// use fn instead of FNV-1a-64, so a test can give two device ids one
// address; the hash before comes back at its end. Scopes nest.
class ScopedDeviceIdHashForTest {
 public:
  using HashFunc = uint64_t (*)(std::string_view device_id);
  explicit ScopedDeviceIdHashForTest(HashFunc fn);
  ~ScopedDeviceIdHashForTest();
  ScopedDeviceIdHashForTest(const ScopedDeviceIdHashForTest&) = delete;
  ScopedDeviceIdHashForTest& operator=(const ScopedDeviceIdHashForTest&) = delete;

 private:
  HashFunc previous_;
};

}  // namespace bindstack
