// The receiver-index table: the random 32-bit indices this device hands out
// in its handshake messages, each naming the peer whose handshake is pending
// under it or, once the handshake is done, the keypair that answers it.
// Incoming responses, cookie replies and transport messages are routed by
// the index they carry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace wireguard {

class Peer;
class Keypair;

class IndexTable {
 public:
  struct Entry {
    std::weak_ptr<Peer> peer;
    std::weak_ptr<Keypair> keypair;  // empty while the handshake is pending
  };

  // A fresh index, not in use, for a pending handshake of peer.
  uint32_t NewIndexForHandshake(const std::shared_ptr<Peer>& peer);
  // Moves index to keypair; false when the index is gone (the handshake was
  // cleared meanwhile).
  bool SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void Delete(uint32_t index);
  // The entry at index, if any.
  bool Lookup(uint32_t index, Entry& out) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;  // guards table_
  std::unordered_map<uint32_t, Entry> table_;
};

}  // namespace wireguard
