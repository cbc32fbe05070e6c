// Punching dialled peers, relay engagement and the re-probe of lost peers:
// the parts a pass calls after its apply.
//
// Not wired yet: punch pokes nobody, no relay is engaged or released (so
// the relay plan stays empty) and lost peers are not probed again. Each
// returns no failure, so none is ever a side write of the pass.
#include "syncer/syncer.h"

namespace syncer {

using documents::Network;

base::Status Syncer::punch(const std::vector<engine::Peer>&, const std::vector<engine::PeerState>&,
                           base::WallTime) {
  return base::Ok();
}

base::Status Syncer::relayTransitions(const std::vector<engine::PeerState>&,
                                      const std::vector<PeerTier>&, base::WallTime,
                                      const Network&) {
  return base::Ok();
}

base::Status Syncer::reprobeLost(const std::vector<PeerTier>&) { return base::Ok(); }

}  // namespace syncer
