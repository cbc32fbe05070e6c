// The relay endpoint plan: which peers are dialled through the hosted relay
// on this reconfiguration.
//
// The relay transitions of a pass engage the relay for peers that cannot
// punch through (Engaged) and release them again (Forget). Every
// reconfiguration then asks Plan which of the peers it is about to apply
// must carry the engine's relay endpoint instead of their own: every engaged
// peer, except that a peer with a direct endpoint is given that endpoint
// once every kRelayDirectRetry, so a path that opened up is found again.
// A direct try that worked (a handshake after it, on a direct endpoint)
// keeps the peer on its direct endpoint until the relay transitions release
// it; a handshake that came over the relay keeps it relayed. Each call of
// Plan may use up a direct try, so a reconfiguration calls it once.
//
// Not safe for concurrent use: the syncer keeps one under its poll lock.
#pragma once

#include <map>
#include <optional>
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
  // retry: how often a relayed peer is dialled directly; kRelayDirectRetry
  // when zero or negative.
  explicit RelayPlan(base::Duration retry = kRelayDirectRetry);

  // The syncer engaged the relay for the device at now; its first direct
  // retry comes kRelayDirectRetry later.
  void Engaged(std::string_view device_id, base::WallTime now);
  // The syncer released the device (or the engine dropped it).
  void Forget(std::string_view device_id);
  bool IsEngaged(std::string_view device_id) const;
  // The engaged devices, by id.
  std::vector<std::string> EngagedIDs() const;
  // When the device was last dialled directly (or engaged); none when it
  // is not engaged.
  std::optional<base::WallTime> LastDirectTry(std::string_view device_id) const;

  // Forgets engaged devices the engine no longer relays, then maps every
  // engaged peer of the list to its relay endpoint, leaving out (and so
  // dialling directly) a peer with a direct endpoint whose last direct try
  // worked, or is the retry interval or more ago (a new try, this once).
  // Empty when nothing is engaged.
  RelayEndpointMap Plan(const std::vector<engine::Peer>& peers, base::WallTime now,
                        PeerEngine& engine);

 private:
  base::Duration retry_;
  std::map<std::string, bool, std::less<>> engaged_;
  std::map<std::string, base::WallTime, std::less<>> last_direct_try_;
};

// A copy of peers in which every peer the plan names carries the plan's
// endpoint and no candidates.
std::vector<engine::Peer> RelayEndpoints(const std::vector<engine::Peer>& peers,
                                         const RelayEndpointMap& plan);

}  // namespace syncer
