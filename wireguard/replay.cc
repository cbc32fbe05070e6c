// The ring-bitmap replay window.
#include "wireguard/replay.h"

namespace wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

// Call this only for a packet that has opened, as DeliverInbound does: a forged counter would move
// the window.
bool ReplayFilter::Validate(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    // Moving forward: clear the words the window slides over.
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;
    // The word of the last counter keeps its bits. Going from 70 to 200 moves from block 1 to 3
    // and clears words 2 and 3.
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kReplayWindowSize) {
    return false;
  }
  uint64_t& word = ring_[block % kRingBlocks];
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace wireguard
