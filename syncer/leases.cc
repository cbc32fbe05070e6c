// On-demand leases: the active set every plan gives endpoints to, and the
// parts of the demand hook, the lane clock and the knocks a pass calls.
//
// Not wired yet: nothing makes a lease (Demand changes nothing), so the
// active set is empty, no lane clock is armed and nobody is knocked for. A
// member's on-demand peers stay configured without an endpoint.
#include "syncer/syncer.h"

namespace syncer {

ActiveSet Syncer::activeSet(base::WallTime now) {
  ActiveSet active;
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (now < it->second) {
      active.insert(it->first);
      ++it;
    } else if (engine_->InUse(it->first)) {
      // A peer still carrying connections keeps its lease.
      it->second = now + kLeaseLength;
      active.insert(it->first);
      ++it;
    } else {
      if (auto knock = last_knock_.find(it->first); knock != last_knock_.end()) {
        last_knock_.erase(knock);
      }
      it = leases_.erase(it);
    }
  }
  return active;
}

void Syncer::Demand(std::string_view) {}

void Syncer::armLaneClock() {}

void Syncer::reknock(const ActiveSet&, base::WallTime) {}

}  // namespace syncer
