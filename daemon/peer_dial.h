// Peer dialing: the daemon's one way of opening a TCP connection to a port
// of another device of the network (the control socket's dial stream and
// the chain-dial door call it). It dials over the overlay when the engine
// holds a live session, refreshes the membership once when it does not,
// and chains through the authority when the device is no peer or is an
// on-demand peer whose tunnel is down.
//
// The pieces below are the decisions, over copies of the engine's and the
// syncer's state; Daemon::dialPeer (peer_dial.cc) reads that state and
// acts on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/engine.h"
#include "syncer/tiers.h"

namespace dovand {

// A session is live while its last handshake is younger than this.
inline constexpr base::Duration kStaleSessionAfter = base::seconds(150);
// At most one membership refresh for dials within this span.
inline constexpr base::Duration kDialSyncCoalesce = base::seconds(5);
// The limit of that refresh, its submission included.
inline constexpr base::Duration kDialSyncBudget = base::seconds(5);

// Whether a dial at now may refresh the membership, the last refresh for a
// dial having started at last (zero: none yet).
bool DialSyncDue(base::WallTime last, base::WallTime now);

struct PeerSession {
  bool known = false;  // a peer row has the host as its overlay address
  bool live = false;   // and its last handshake is younger than kStaleSessionAfter
};
PeerSession PeerSessionIn(const std::vector<engine::PeerState>& states, std::string_view host,
                          base::WallTime now);

// Whether a path tier is a tunnel that is up.
bool TunnelUp(std::string_view tier);
// The device's tier row is on-demand and its tunnel is not up.
bool OnDemandNotUp(const std::vector<syncer::PeerTier>& tiers, std::string_view device_id);

// One phrase on the session to host, for log lines and errors.
std::string PeerDiagnosis(const base::Result<std::vector<engine::PeerState>>& states,
                          std::string_view host, base::WallTime now);

}  // namespace dovand
