// The relay endpoint plan: which peers are dialled through the hosted relay
// on this reconfiguration.
//
// The relay transitions of a pass engage the relay for peers that cannot
// punch through (Engaged) and release them again (Forget). Every
// reconfiguration then asks Plan which of the peers it is about to apply
// must carry the engine's relay endpoint instead of their own: every engaged
// peer, except that a peer with a direct endpoint is given that endpoint
// once every kRelayDirectRetry, so a path that opened up is found again.
//
// Not safe for concurrent use: the syncer keeps one under its poll lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "engine/config.h"
#include "syncer/peer_engine.h"

namespace syncer {

// How often a relayed peer with a direct endpoint is dialled directly.
inline constexpr base::Duration kRelayDirectRetry = base::seconds(60);

// Device id -> the "ip:port" of its relay endpoint.
using RelayEndpointMap = std::map<std::string, std::string>;

class RelayPlan {
 public:
  // The syncer engaged the relay for the device at now; its first direct
  // retry comes kRelayDirectRetry later.
  void Engaged(std::string_view device_id, base::WallTime now);
  // The syncer released the device (or the engine dropped it).
  void Forget(std::string_view device_id);
  bool IsEngaged(std::string_view device_id) const;
  // The engaged devices, by id.
  std::vector<std::string> EngagedIDs() const;

  // Forgets engaged devices the engine no longer relays, then maps every
  // engaged peer of the list to its relay endpoint, leaving out (and so
  // dialling directly, this once) a peer with a direct endpoint whose last
  // direct try is kRelayDirectRetry or more ago. Empty when nothing is
  // engaged.
  RelayEndpointMap Plan(const std::vector<engine::Peer>& peers, base::WallTime now,
                        PeerEngine& engine);

 private:
  std::map<std::string, bool, std::less<>> engaged_;
  std::map<std::string, base::WallTime, std::less<>> last_direct_try_;
};

// A copy of peers in which every peer the plan names carries the plan's
// endpoint and no candidates.
std::vector<engine::Peer> RelayEndpoints(const std::vector<engine::Peer>& peers,
                                         const RelayEndpointMap& plan);

}  // namespace syncer
