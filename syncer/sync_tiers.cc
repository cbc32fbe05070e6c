// The syncer's path tiers: recording them once per pass, republishing them
// when a handshake lands between passes, and handing them out.
#include <fmt/format.h>

#include "syncer/syncer.h"

namespace syncer {

using documents::Device;

// Runs under poll_mu_, which guards applied_, silences_ and leases_, and takes tiers_mu_ only to
// publish. The tiers pass through the link memory before they are stored, so the caller gets the
// same list that PeerTiers starts from.
std::vector<PeerTier> Syncer::recordTiers(const std::vector<engine::PeerState>& states,
                                          const DeviceList& devices, const Sightings& sightings,
                                          base::WallTime now) {
  ActiveSet on_demand;
  for (const engine::Peer& p : applied_) {
    if (p.OnDemand) on_demand.insert(p.DeviceID);
  }
  const ActiveSet active = activeSet(now);
  TierResult result =
      TiersFrom(states, *devices, sightings, silences_, now, active, leases_, on_demand);
  // The advanced silence runs replace the old ones, so the next recording counts on from here.
  silences_ = std::move(result.silences);
  std::vector<PeerTier> tiers = links_->Observe(std::move(result.tiers));
  std::lock_guard lock(tiers_mu_);
  LogTierMoves(tiers_, tiers, logf_);
  tiers_ = tiers;
  // Copies of the inputs, so that publishLanded and LostPeer can work under tiers_mu_ alone while
  // a long pass holds poll_mu_.
  tier_base_ = TierInputs{.devices = devices,
                          .silences = silences_,
                          .active = active,
                          .leases = leases_,
                          .on_demand = std::move(on_demand)};
  return tiers;
}

void Syncer::publishLanded(base::WallTime now) {
  auto states = engine_->PeerStates();
  if (!states) {
    if (logf_) {
      logf_(fmt::format("tiers after a handshake landed: read the overlay's state: {}",
                        states.error()));
    }
    return;
  }
  const Sightings heard = sightings();
  std::lock_guard lock(tiers_mu_);
  // Empty until the first recordTiers: without its devices and leases there is nothing to judge
  // the states by.
  if (!tier_base_) return;
  const TierInputs& base = *tier_base_;
  // A republication adds no silent poll: the runs it returns are dropped.
  TierResult result = TiersFrom(*states, *base.devices, heard, base.silences, now, base.active,
                                base.leases, base.on_demand);
  std::vector<PeerTier> tiers = links_->Observe(std::move(result.tiers));
  LogTierMoves(tiers_, tiers, logf_);
  tiers_ = std::move(tiers);
}

void Syncer::noteRelay(RelayNotes notes) {
  std::lock_guard lock(tiers_mu_);
  relay_notes_ = std::move(notes);
}

std::vector<PeerTier> Syncer::PeerTiers() {
  std::lock_guard lock(tiers_mu_);
  std::vector<PeerTier> out = tiers_;
  for (PeerTier& t : out) {
    // The tier wins over a stored note: a peer on the relay tier reads "relayed" with no reason,
    // whatever its note says.
    if (t.tier == kTierRelay) {
      t.relay = "relayed";
      t.relay_reason.clear();
      continue;
    }
    if (auto note = relay_notes_.find(t.device_id); note != relay_notes_.end()) {
      t.relay = note->second.word;
      t.relay_reason = note->second.reason;
    }
  }
  return out;
}

bool Syncer::LostPeer() {
  std::lock_guard lock(tiers_mu_);
  if (!tier_base_) return false;
  for (const PeerTier& t : tiers_) {
    // Both conditions are needed: publishLanded refreshes tiers_ but leaves the base's runs alone,
    // so a run can still be marked lost after its peer became reachable.
    if (t.tier != kTierUnreachable) continue;
    auto run = tier_base_->silences.find(t.device_id);
    if (run != tier_base_->silences.end() && run->second.lost) return true;
  }
  return false;
}

}  // namespace syncer
