// Probe and relay addresses: a fixed /32 and the device id's FNV-1a-64,
// and the seam that lets a test swap the hash.
#include "bindstack/addresses.h"

#include <array>
#include <atomic>

#include "base/encoding.h"

namespace bindstack {
namespace {

// Builds synthetic IPv6 addresses from device ids: a fixed four-byte head, four zero bytes, then
// the 64-bit hash. Both address builders reach the hash through DeviceIdHash, which loads the
// function pointer on each call, so a swapped hash shapes the next address built but not those
// already handed out.
uint64_t fnv1a64(std::string_view device_id) { return base::Fnv1a64(device_id); }

// The hash in force: FNV-1a-64 but under a test's ScopedDeviceIdHashForTest.
std::atomic<ScopedDeviceIdHashForTest::HashFunc> deviceIdHash{fnv1a64};

base::IPAddr hashedAddress(uint8_t third, uint8_t fourth, std::string_view device_id) {
  std::array<uint8_t, 16> b{0xfd, 0x52, third, fourth};
  uint64_t h = DeviceIdHash(device_id);
  // i = 0 puts the lowest byte in b[15] and i = 7 the highest in b[8]: a hash of
  // 0x11bddbba55c7fcab gives b[8] = 0x11 and b[15] = 0xab.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(h >> (8 * i));
  return base::IPAddr::V6(b);
}

base::Prefix prefixOf(uint8_t third, uint8_t fourth) {
  std::array<uint8_t, 16> b{0xfd, 0x52, third, fourth};
  return base::Prefix(base::IPAddr::V6(b), 32);
}

}  // namespace

const base::Prefix& ProbeEndpointPrefix() {
  static const base::Prefix p = prefixOf(0x4c, 0x50);
  return p;
}

const base::Prefix& RelayEndpointPrefix() {
  static const base::Prefix p = prefixOf(0x4c, 0x59);
  return p;
}

base::AddrPort ProbeEndpointFor(std::string_view device_id) {
  return base::AddrPort(hashedAddress(0x4c, 0x50, device_id), kProbePort);
}

base::AddrPort RelayEndpointFor(std::string_view device_id) {
  return base::AddrPort(hashedAddress(0x4c, 0x59, device_id), kRelayPort);
}

bool IsProbeEndpoint(std::string_view text) {
  auto ap = base::AddrPort::Parse(text);
  return ap && ProbeEndpointPrefix().Contains(ap->ip());
}

uint64_t DeviceIdHash(std::string_view device_id) { return deviceIdHash.load()(device_id); }

ScopedDeviceIdHashForTest::ScopedDeviceIdHashForTest(HashFunc fn)
    : previous_(deviceIdHash.exchange(fn)) {}

// Stores the saved pointer whatever is in force now, so nested scopes must end in reverse order.
ScopedDeviceIdHashForTest::~ScopedDeviceIdHashForTest() { deviceIdHash.store(previous_); }

}  // namespace bindstack
