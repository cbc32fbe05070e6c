// On-demand leases: the active set every plan gives endpoints to, the
// demand hook that leases a peer, the lane clock that drops ended leases,
// and the knocks through the authority that make the other side dial back.
#include <fmt/format.h>

#include <algorithm>

#include "syncer/syncer.h"

namespace syncer {

using documents::Device;

namespace {

// The pointer reaches into the list passed in, so it is good only while that list stays alive and
// unchanged. Null means no device has this id.
const Device* Find(const std::vector<Device>& devices, std::string_view id) {
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const Device& d) { return d.device_id == id; });
  return it == devices.end() ? nullptr : &*it;
}

}  // namespace

// Asking for the set also settles the leases: ended ones are renewed or erased here, so callers
// hold poll_mu_. A lease ends at its exact expiry time, since only now < expiry counts as running.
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
      // reknock takes an id without a knock time as due, so an old time must not outlive its lease
      // and delay the next one's knocks.
      if (auto knock = last_knock_.find(it->first); knock != last_knock_.end()) {
        last_knock_.erase(knock);
      }
      it = leases_.erase(it);
    }
  }
  return active;
}

void Syncer::Demand(std::string_view device_id) {
  std::lock_guard lock(poll_mu_);
  if (closed_) return;
  const base::WallTime now = clock_->WallNow();
  // Only a peer last applied as on demand can get a lease; for any other id the call ends here
  // without effect.
  const bool on_demand = std::any_of(applied_.begin(), applied_.end(), [&](const engine::Peer& p) {
    return p.DeviceID == device_id && p.OnDemand;
  });
  if (!on_demand) return;
  const Device* doc = Find(*last_devices_, device_id);
  if (doc == nullptr) return;

  const std::string id(device_id);
  auto lease = leases_.find(id);
  // This must be read before the next line stores the new expiry, or every lease would look held
  // and a new one would never reach the engine.
  const bool held = lease != leases_.end() && now < lease->second;
  leases_[id] = now + kLeaseLength;
  // From here on a lease exists: the lane clock looks after it.
  struct ArmOnExit {
    Syncer* s;
    // Runs on every return below, and still under poll_mu_, because the lock was declared earlier
    // and is released later.
    ~ArmOnExit() { s->armLaneClock(); }
  } arm{this};
  // A running lease is only extended: its first Demand already did the configuring, the poke and
  // the knock.
  if (held) return;

  const Sightings heard = sightings();
  const Device* self = Find(*last_devices_, last_self_id_);
  const std::vector<std::string> no_list;
  engine::Peer peer = PeerFrom(*doc, heard, self ? self->endpoints.observed : no_list,
                               self ? self->endpoints.lan : no_list, v6Proven(), routable_);
  // PeerFrom leaves this false. Without the mark, the next Demand would not find the peer among
  // the on-demand ones and could not extend its lease.
  peer.OnDemand = true;
  // The change is made on a copy, so when configure refuses it, applied_ still describes the
  // earlier list.
  std::vector<engine::Peer> wanted = applied_;
  for (engine::Peer& p : wanted) {
    if (p.DeviceID == id) p = peer;
  }
  RelayEndpointMap relayed = relay_.Plan(wanted, now, *engine_);
  if (!relayed.empty()) wanted = RelayEndpoints(wanted, relayed);

  auto admitted =
      configure(wanted, DeviceNames(*last_devices_), DeviceReceipts(*last_devices_), now);
  if (!admitted) {
    if (logf_) logf_(fmt::format("demand {}: {}", id, admitted.error()));
    return;
  }
  applied_ = std::move(*admitted);
  // Needs the new applied_, from which it reads which peers are on demand.
  refreshTiers(now);
  if (auto poked = engine_->Poke(id); !poked && logf_) {
    logf_(fmt::format("demand {}: open a session: {}", id, poked.error()));
  }
  knockNow(id, now);
}

// The timer fires once and laneTick arms the next, so at most one is pending. With no leases left
// the clock stops until a Demand starts it again.
void Syncer::armLaneClock() {
  if (lane_timer_ || leases_.empty() || closed_) return;
  lane_timer_ = clock_->AfterFunc(kLaneClockPeriod, [this] { laneTick(); });
}

void Syncer::laneTick() {
  std::lock_guard lock(poll_mu_);
  // The fired timer must be cleared first, or armLaneClock at the end would take it for a pending
  // one and the clock would stop.
  lane_timer_.reset();
  if (closed_) return;
  const base::WallTime now = clock_->WallNow();
  const size_t held = leases_.size();
  const ActiveSet active = activeSet(now);
  // activeSet adds no leases, so a smaller count means some ended: 3 before and 2 after calls for
  // a new plan, which takes the endpoints of the ended one away. Renewals leave the count and the
  // plan alone.
  if (leases_.size() < held && !last_devices_->empty()) {
    const Sightings heard = sightings();
    std::optional<RelayEndpointMap> relayed;
    PeerPlan plan = planPeers(*last_devices_, {}, last_self_id_, last_authority_id_, heard, active,
                              now, relayed);
    auto admitted =
        configure(plan.peers, DeviceNames(*last_devices_), DeviceReceipts(*last_devices_), now);
    if (!admitted) {
      if (logf_) logf_(fmt::format("lane clock: {}", admitted.error()));
    } else {
      applied_ = std::move(*admitted);
    }
    refreshTiers(now);
  }
  reknock(active, now);
  armLaneClock();
}

void Syncer::refreshTiers(base::WallTime now) {
  auto states = engine_->PeerStates();
  if (!states) {
    if (logf_) {
      logf_(fmt::format("tiers between polls: read the overlay's state: {}", states.error()));
    }
    return;
  }
  ActiveSet on_demand;
  for (const engine::Peer& p : applied_) {
    if (p.OnDemand) on_demand.insert(p.DeviceID);
  }
  const ActiveSet active = activeSet(now);
  const Sightings heard = sightings();
  // Only a pass advances the silence runs: the ones computed here are dropped.
  TierResult result =
      TiersFrom(*states, *last_devices_, heard, silences_, now, active, leases_, on_demand);
  // Done before tiers_mu_ is taken, because Observe may write its file and readers of the tiers
  // should not wait for that.
  std::vector<PeerTier> tiers = links_->Observe(std::move(result.tiers));
  std::lock_guard lock(tiers_mu_);
  LogTierMoves(tiers_, tiers, logf_);
  tiers_ = std::move(tiers);
  // Replaced under the same lock as tiers_, so the two always belong to the same refresh.
  tier_base_ = TierInputs{.devices = last_devices_,
                          .silences = silences_,
                          .active = active,
                          .leases = leases_,
                          .on_demand = std::move(on_demand)};
}

void Syncer::knockNow(const std::string& device_id, base::WallTime now) {
  if (!knock_ || closed_) return;
  // The time is noted before the knock runs, so a failed knock also waits a full kKnockPeriod
  // before reknock repeats it. The knock itself runs as a task, which keeps its wait out of
  // poll_mu_.
  last_knock_[device_id] = now;
  auto started = tasks_.Go("knock", [this, device_id] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kKnockTimeLimit);
    base::Status knocked = knock_(ctx, device_id);
    cancel();
    if (!knocked && logf_) {
      logf_(fmt::format("knock for {} through the authority: {}", device_id, knocked.error()));
    }
  });
  if (!started && logf_) {
    logf_(fmt::format("knock for {} through the authority: {}", device_id, started.error()));
  }
}

void Syncer::reknock(const ActiveSet& active, base::WallTime now) {
  for (const std::string& id : active) {
    auto last = last_knock_.find(id);
    if (last == last_knock_.end() || now - last->second >= kKnockPeriod) knockNow(id, now);
  }
}

}  // namespace syncer
