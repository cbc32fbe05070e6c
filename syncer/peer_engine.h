// PeerEngine: the syncer's view of the overlay engine.
//
// The syncer (syncer/syncer.h) reconfigures the engine's peer set on
// every pass and reads back each peer's live state; between passes it pokes,
// redials and relays single peers. These nine operations are all it asks of
// the engine. The daemon hands the engine in through an adapter; the tests
// use the fake in testing/fake_peer_engine.h.
//
// Every operation may be called from any thread and must not call back into
// the syncer: the syncer calls them while holding its poll lock.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config.h"
#include "engine/engine.h"

namespace syncer {

class PeerEngine {
 public:
  virtual ~PeerEngine() = default;

  // Stops carrying the peer through the hosted relay.
  virtual base::Status DisengageRelay(std::string_view device_id) = 0;
  // Carries the peer through the hosted relay.
  virtual base::Status EngageRelay(std::string_view device_id) = 0;
  // The peer has live overlay connections.
  virtual bool InUse(std::string_view device_id) = 0;
  // One state per configured peer, with its live endpoint and last handshake.
  virtual base::Result<std::vector<engine::PeerState>> PeerStates() = 0;
  // Sends one datagram to the peer over the overlay, which starts a
  // WireGuard handshake when none is fresh.
  virtual base::Status Poke(std::string_view device_id) = 0;
  // Starts the search for a working path to the peer again.
  virtual base::Status RebindPeer(std::string_view device_id) = 0;
  // Tries the peer's path again at once.
  virtual base::Status Redial(std::string_view device_id) = 0;
  // The engine still relays the peer.
  virtual bool RelayEngaged(std::string_view device_id) = 0;
  // Makes the engine's peer set exactly this list.
  virtual base::Status SetPeers(const std::vector<engine::Peer>& peers) = 0;
};

}  // namespace syncer
