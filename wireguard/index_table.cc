// Random unique receiver indices.
#include "wireguard/index_table.h"

#include "wireguard/crypto.h"

namespace wireguard {

// The exclusive lock spans both test and insertion, so two handshakes cannot draw the same index.
// 0 is never handed out, which lets Delete take it as no index.
uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lk(mu_);
  for (;;) {
    uint32_t index = crypto::RandomUint32();
    if (index == 0 || table_.contains(index)) continue;
    table_.emplace(index, Entry{peer, {}});
    return index;
  }
}

bool IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lk(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return false;
  it->second.keypair = keypair;
  return true;
}

void IndexTable::Delete(uint32_t index) {
  if (index == 0) return;
  std::unique_lock lk(mu_);
  table_.erase(index);
}

// Copies the entry, so out stays usable after the lock is released; its pointers are weak and may
// have expired by then.
bool IndexTable::Lookup(uint32_t index, Entry& out) const {
  std::shared_lock lk(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return false;
  out = it->second;
  return true;
}

size_t IndexTable::Size() const {
  std::shared_lock lk(mu_);
  return table_.size();
}

}  // namespace wireguard
