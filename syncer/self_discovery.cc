// Discovery of this device's observed addresses and the upkeep of its own
// document: the parts a pass calls, and the daemon's ForceDiscovery,
// PathChanged and SetIngressPorts.
//
// Not wired yet: discover asks nobody and keeps only the clock of
// discoveries (a due one is taken as made at the pass), and
// keepOwnFileCurrent writes nothing. A pass therefore never plans twice and
// publishes nothing of its own; the IPv6 proof stays off. The state they
// will work on, and the operations the daemon calls, are in place.
#include <algorithm>

#include "syncer/syncer.h"

namespace syncer {

using documents::Device;

Syncer::Discovered Syncer::discover(const base::Context&, const Device&, const SyncReport&,
                                    base::WallTime now) {
  std::lock_guard lock(discovery_mu_);
  if (!last_discovery_) last_discovery_ = now;
  return {};
}

base::Status Syncer::keepOwnFileCurrent(const base::Context&, const Device&,
                                        const std::vector<std::string>&, bool, base::WallTime) {
  return base::Ok();
}

bool Syncer::v6Proven() {
  std::lock_guard lock(discovery_mu_);
  return v6_proven_;
}

void Syncer::ForceDiscovery() {
  const base::WallTime now = clock_->WallNow();
  std::lock_guard lock(discovery_mu_);
  last_discovery_.reset();
  discovery_gap_ = base::Duration::zero();
  if (!v6_proven_at_ || now - *v6_proven_at_ >= kV6ProofGrace) v6_proven_ = false;
}

void Syncer::PathChanged() {
  ForceDiscovery();
  std::lock_guard lock(discovery_mu_);
  v6_proven_ = false;
}

void Syncer::SetIngressPorts(std::vector<int> ports) {
  std::lock_guard lock(ingress_mu_);
  ingress_ports_ = std::move(ports);
}

}  // namespace syncer
