// The sliding replay window of a receiving session key: a 2048-bit ring
// bitmap (one 64-bit word of it is slack for the ring's rotation), so
// counters up to 1984 behind the greatest one seen are still taken once,
// and anything older or seen before is refused.
//
// Not locked: the receive path checks one keypair's counters in order on
// one thread at a time (the peer's in-order delivery, see receive.cc).
#pragma once

#include <array>
#include <cstdint>

#include "wireguard/constants.h"

namespace wireguard {

class ReplayFilter {
 public:
  void Reset();
  // True, and the counter is marked seen, when counter is below limit, not
  // seen before, and not older than the window.
  bool Validate(uint64_t counter, uint64_t limit);

 private:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = kReplayBitmapBits / kBlockBits;

  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace wireguard
