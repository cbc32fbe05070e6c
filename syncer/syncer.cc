// Making the syncer, the apply step every reconfiguration goes through, the
// pass report, the cadence entry points and Close.
#include "syncer/syncer.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/text.h"

namespace syncer {

using membership::SharedMembership;
using membership::Snapshot;
using store::Store;

std::shared_ptr<Syncer> NewSyncer(std::shared_ptr<Store> store, std::shared_ptr<PeerEngine> engine,
                                  std::shared_ptr<SharedMembership> membership,
                                  std::filesystem::path data_dir, SyncerConfig config) {
  // The constructor is private and this function is a friend, so the object is made with new here;
  // make_shared could not reach it.
  std::shared_ptr<Syncer> s(new Syncer());
  s->store_ = std::move(store);
  s->engine_ = std::move(engine);
  // A null membership is replaced by a fresh holder, because the ledger settings below read the
  // network name through it.
  s->membership_ = membership ? std::move(membership) : std::make_shared<SharedMembership>();
  s->data_dir_ = std::move(data_dir);
  s->clock_ = config.clock != nullptr ? config.clock : &base::SystemClock();
  s->logf_ = std::move(config.logf);
  // A given admitter wins over admit_all, and the ledger is built only when neither is set.
  if (config.admitter) {
    s->admission_ = std::move(config.admitter);
  } else if (config.admit_all) {
    s->admission_ = std::make_shared<admission::AdmitAll>();
  } else {
    admission::AdmissionSettings as;
    as.vault_dir = config.admission_vault_dir;
    // Taken from the member, since the data_dir parameter has been moved from by now; the same
    // goes for logf below.
    as.data_dir = s->data_dir_;
    as.network = s->membership_->Load()->network.name;
    as.logf = s->logf_;
    as.account_network_id = config.account_network_id;
    as.keys = config.account_keys;
    s->admission_ = std::make_shared<admission::LedgerAdmission>(std::move(as));
  }
  s->cadence_ = Cadence(config.idle_interval, config.active_interval, config.watched_interval);
  s->active_interval_ = OrDefault(config.active_interval, kDefaultActiveInterval);
  s->relay_ = RelayPlan(config.relay_direct_retry);
  s->heartbeat_interval_ = OrDefault(config.heartbeat_interval, kDefaultHeartbeatInterval);
  s->fast_dial_pause_ = OrDefault(config.fast_dial_pause, kDefaultFastDialPause);
  s->backend_port_ = config.backend_port;
  s->client_only_ = config.client_only;
  s->lan_door_port_ = config.lan_door_port;
  s->daemon_build_ = std::move(config.daemon_build);
  s->front_door_port_ = config.front_door_port;
  s->keeper_port_ = config.keeper_port;
  s->keeper_url_ = std::move(config.keeper_url);
  s->ingress_ports_ = std::move(config.ingress_ports);
  s->on_peers_ = std::move(config.on_peers);
  s->on_membership_ = std::move(config.on_membership);
  s->listen_endpoints_ = std::move(config.listen_endpoints);
  s->discover_observed_ = std::move(config.discover_observed);
  s->routable_ = std::move(config.routable);
  s->discover_lan_ = std::move(config.discover_lan);
  s->knock_ = std::move(config.knock);
  s->links_ = std::make_unique<LinkMemory>(s->data_dir_, s->logf_);
  return s;
}

Syncer::~Syncer() { Close(); }

void Syncer::Close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<base::Timer> lane;
  {
    std::lock_guard lock(poll_mu_);
    // Moved out under the lock and stopped after it is released, which leaves lane_timer_ empty.
    lane = std::move(lane_timer_);
  }
  // Outside the poll lock: Stop waits for a running tick, which takes it.
  if (lane) lane->Stop();
  {
    // closed_ is already set, and notifying under burst_mu_ means a task that tests it under that
    // lock before pausing cannot miss the wake.
    std::lock_guard lock(burst_mu_);
    burst_cv_.notify_all();
  }
  // Comes last: the timer is stopped and the burst's pause woken first, so the join does not sit
  // out a pause.
  tasks_.Wait();
}

// With 5 applied peers, 2 of them on-demand without an endpoint, idle is 2 and peers is 3; 3 fresh
// handshakes then make all_connected true. With nothing applied and no states, 0 == 0 also counts
// as all connected. pending and authority_dark keep their defaults here.
SyncReport ReportOn(const std::vector<engine::Peer>& applied,
                    const std::vector<engine::PeerState>& states, int skipped, base::WallTime now) {
  SyncReport r;
  for (const engine::PeerState& s : states) {
    if (HandshakeFresh(s.LastHandshake, now)) ++r.connected;
  }
  for (const engine::Peer& p : applied) {
    if (p.OnDemand && p.Endpoint.empty()) ++r.idle;
  }
  r.peers = static_cast<int>(applied.size()) - r.idle;
  r.all_connected = r.connected == r.peers;
  r.skipped = skipped;
  return r;
}

bool AuthorityDark(std::string_view authority_id, std::string_view self_id,
                   const std::vector<engine::Peer>& applied,
                   const std::vector<engine::PeerState>& states, base::WallTime now) {
  if (authority_id.empty() || authority_id == self_id) return false;
  bool dialled = false;
  for (const engine::Peer& p : applied) {
    // An on-demand authority without an endpoint is not being dialled, so its silence is expected
    // and does not count as dark.
    if (p.DeviceID == authority_id && (!p.OnDemand || !p.Endpoint.empty())) dialled = true;
  }
  if (!dialled) return false;
  for (const engine::PeerState& s : states) {
    // The first state with the authority's id decides; a dialled authority with no state falls
    // through to dark.
    if (s.DeviceID == authority_id) return !HandshakeFresh(s.LastHandshake, now);
  }
  return true;
}

// Decides, applies and logs, but leaves applied_ to the caller, which must replace it only after
// this returns, because logEndpointMoves compares against the previous list.
base::Result<std::vector<engine::Peer>> Syncer::configure(
    const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>& names,
    const std::map<std::string, std::string>& receipts, base::WallTime now) {
  admission::Decision decided;
  {
    // Held for the decision only, so the engine and the on_peers_ callback run without the
    // admission lock.
    std::lock_guard lock(adm_mu_);
    auto decision = admission_->DecideOnce(candidates, names, receipts, now, false);
    if (!decision) {
      return base::Fail(base::Wrapf(decision.error(), "admission: {}", decision.error()));
    }
    decided = std::move(*decision);
  }
  auto set = engine_->SetPeers(decided.admitted);
  // The LAN lane follows what the engine was asked to hold, even when the
  // engine refused part of it.
  if (on_peers_) on_peers_(decided.admitted);
  // On an engine refusal pending_ keeps the count of the last apply that succeeded.
  if (!set) return base::Fail(set.error());
  logEndpointMoves(decided.admitted);
  pending_ = static_cast<int>(decided.pending.size());
  return std::move(decided.admitted);
}

void Syncer::logEndpointMoves(const std::vector<engine::Peer>& admitted) const {
  if (!logf_ || applied_.empty()) return;
  const Sightings heard = sightings();
  // The keys are views into the strings of applied_, so applied_ must not change while this map is
  // in use.
  std::unordered_map<std::string_view, const engine::Peer*> before;
  before.reserve(applied_.size());
  for (const engine::Peer& p : applied_) before.emplace(p.DeviceID, &p);
  for (const engine::Peer& p : admitted) {
    auto it = before.find(p.DeviceID);
    // Only a changed dial is logged: a newly admitted peer, one now without an endpoint and one
    // with the same endpoint are passed over.
    if (it == before.end() || p.Endpoint.empty() || it->second->Endpoint == p.Endpoint) continue;
    auto sighting = heard.find(p.DeviceID);
    logf_(fmt::format("sync: dial {} on {} -> {} (self observed {}; heard on this network: {})",
                      p.DeviceID, it->second->Endpoint, p.Endpoint, base::FormatList(discovered_),
                      sighting == heard.end() ? std::string("no") : sighting->second));
  }
}

admission::Admissions Syncer::Admissions() {
  std::lock_guard lock(adm_mu_);
  return admission_->Report();
}

// Takes only the admission lock, so it need not wait for a whole pass. The engine is not touched
// here; the refusal reaches it through a later configure.
base::Status Syncer::Deny(const std::string& device_id, const std::string& by) {
  std::lock_guard lock(adm_mu_);
  return admission_->Deny(device_id, by, clock_->WallNow());
}

base::Status Syncer::InstallOwner(const std::vector<admission::AdmissionStatement>& statements,
                                  const admission::OwnerGenesis& genesis) {
  std::lock_guard lock(adm_mu_);
  return admission_->InstallOwner(statements, clock_->WallNow(), genesis);
}

base::Status Syncer::RotateOwner(const admission::OwnerRotation& rotation) {
  std::lock_guard lock(adm_mu_);
  return admission_->RotateOwner(rotation);
}

base::Status Syncer::AppendStatement(const admission::AdmissionStatement& statement) {
  std::lock_guard lock(adm_mu_);
  return admission_->AppendStatement(clock_->WallNow(), statement);
}

base::Result<std::vector<engine::Peer>> Syncer::Configure(
    const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>& names,
    const std::map<std::string, std::string>& receipts, base::WallTime fetched_at) {
  std::lock_guard lock(poll_mu_);
  if (closed_) {
    return base::Fail(base::Wrapf(ErrSyncerClosed, "configure the overlay: {}", ErrSyncerClosed));
  }
  // Admission is judged at the clock's present time, while fetched_at only dates the membership
  // behind the list.
  auto admitted = configure(candidates, names, receipts, clock_->WallNow());
  // A failure leaves applied_ and applied_at_ as they were, so they still describe the last
  // successful apply.
  if (!admitted) return admitted;
  applied_ = *admitted;
  applied_at_ = fetched_at;
  return admitted;
}

void Syncer::SeedMembership(const Snapshot& snapshot) {
  const std::string self_id = membership_->Load()->self.device_id;
  std::lock_guard lock(poll_mu_);
  // A new list is made instead of changing the old one, so a tier base that shares the old list
  // keeps it intact.
  last_devices_ = std::make_shared<const std::vector<documents::Device>>(snapshot.devices);
  last_self_id_ = self_id;
  last_authority_id_ = snapshot.network.authority_device;
}

// Asks the callback afresh on each call; without one, nothing counts as heard on this network.
Sightings Syncer::sightings() const { return discover_lan_ ? discover_lan_() : Sightings{}; }

base::Duration Syncer::NextInterval(const SyncReport& report, const base::Error& err,
                                    bool watched) {
  // Asked before cadence_mu_ is taken: LostPeer locks tiers_mu_, and cadence_mu_ is a leaf under
  // which no other lock may be taken.
  const bool lost = LostPeer();
  std::lock_guard lock(cadence_mu_);
  return cadence_.Next(report, err, watched, lost);
}

// Shares the lock with NextInterval, so the cadence is not read in the middle of a step.
base::Duration Syncer::widestCadence() {
  std::lock_guard lock(cadence_mu_);
  return cadence_.For().widest;
}

}  // namespace syncer
