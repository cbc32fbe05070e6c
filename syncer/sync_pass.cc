// One sync pass (SyncOnce), its fallback to the snapshot cache and its
// timing log.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "documents/switches.h"
#include "membership/own_file.h"
#include "membership/transitions.h"
#include "syncer/syncer.h"

namespace syncer {

using documents::Device;
using documents::kDevicesDir;
using documents::KeeperRelayOwed;
using documents::Network;
using documents::SettleRelayDefault;
using membership::DemoteToMember;
using membership::ErrNotEnrolled;
using membership::ErrRevoked;
using membership::kRoleAuthority;
using membership::LoadSnapshot;
using membership::Membership;
using membership::MembershipRead;
using membership::ReadMembership;
using membership::SaveSnapshot;
using membership::Snapshot;
using membership::UnreadableDevice;
using membership::UpdateOwnFile;

namespace {

// Drops the fraction, so 1.9 ms reads as 1 and the logged parts may add up to slightly less than
// the total.
long long WholeMillis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// This device's document among the pass's devices.
base::Result<const Device*> OwnFile(const MembershipRead& read, std::string_view self_id) {
  // The pointer returned leads into read.devices, so the caller has to copy the document before it
  // moves that list away.
  for (const Device& d : read.devices) {
    if (d.device_id == self_id) return &d;
  }
  // An unreadable document is told apart from a missing one, because only the missing one means
  // that the device has to enroll again.
  for (const UnreadableDevice& u : read.unreadable) {
    if (u.device_id == self_id) {
      return base::Fail(base::Wrapf(
          u.err, "this device's own file, {}/{}.json, is in the network but cannot be read: {}",
          kDevicesDir, self_id, u.err));
    }
  }
  return base::Fail(base::Wrapf(ErrNotEnrolled,
                                "{}: {}/{}.json is not there any more, so it has to enroll again",
                                ErrNotEnrolled, kDevicesDir, self_id));
}

// The devices with this device's document carrying the fresh observed
// addresses.
std::vector<Device> WithOwnObserved(const std::vector<Device>& devices, std::string_view self_id,
                                    const std::vector<std::string>& observed) {
  // Works on a copy because the pass's list is shared as const with whatever keeps it beyond the
  // pass.
  std::vector<Device> out = devices;
  for (Device& d : out) {
    if (d.device_id == self_id) d.endpoints.observed = observed;
  }
  return out;
}

// "sync: <ErrSideWrite>: <the failures, one per line>".
base::Error SideWriteFailure(std::vector<base::Error> failures) {
  base::Error joined = base::Join(std::move(failures));
  // No failures join to an empty error, which gives the pass an empty error as its result.
  if (!joined) return {};
  return base::WrapAll({ErrSideWrite, joined}, fmt::format("sync: {}: {}", ErrSideWrite, joined));
}

}  // namespace

// Holds poll_mu_ for the whole pass, so passes never overlap. One wall time serves every decision
// of the pass, while the steady clock measures how long it takes.
SyncOutcome Syncer::SyncOnce(const base::Context& ctx) {
  std::lock_guard lock(poll_mu_);
  if (closed_) return {SyncReport{}, base::Wrapf(ErrSyncerClosed, "sync: {}", ErrSyncerClosed)};
  const base::WallTime now = clock_->WallNow();
  PollTimings timings{.start = clock_->Now()};
  // Passes come at most the widest cadence apart; a longer silence means
  // the machine slept, and its addresses may have changed meanwhile.
  if (last_sync_at_ && now - *last_sync_at_ > widestCadence() + kSleepSlack) ForceDiscovery();
  // Stamped before the pass and whatever its result, so a run of failing passes is not mistaken
  // for a sleep.
  last_sync_at_ = now;
  SyncOutcome out = pass(ctx, now, timings);
  armLaneClock();
  reportTimings(timings);
  return out;
}

// Reads the membership, plans and applies the peers, then tends discovery, the own document,
// punching and relays. A failure to read, plan around this device's document or configure the
// engine ends the pass with an empty report; the lesser failures gather in side and come back
// together with a full report.
SyncOutcome Syncer::pass(const base::Context& ctx, base::WallTime now, PollTimings& timings) {
  const base::SteadyTime read_start = clock_->Now();
  auto read = ReadMembership(ctx, *store_);
  timings.membership = clock_->Now() - read_start;
  if (!read) {
    base::Error err = base::Wrapf(read.error(), "sync: read the membership: {}", read.error());
    return {SyncReport{}, unread(err, now)};
  }

  std::vector<base::Error> side;
  Network network = read->network;
  membership_->Update([&](Membership& m) { m.network = network; });
  // The devices lend themselves to the snapshot and come back for the rest
  // of the pass: no copy of every document.
  Snapshot snapshot{.network = network, .devices = std::move(read->devices), .fetched_at = now};
  // A cache that cannot be written costs only a side failure, as the pass itself works from the
  // documents just read.
  if (auto saved = SaveSnapshot(data_dir_, snapshot); !saved) side.push_back(saved.error());
  if (on_membership_) on_membership_(snapshot);
  read->devices = std::move(snapshot.devices);

  const std::shared_ptr<const Membership> held = membership_->Load();
  const std::string self_id = held->self.device_id;
  auto own_found = OwnFile(*read, self_id);
  if (!own_found) {
    return {SyncReport{}, base::Wrapf(own_found.error(), "sync: {}", own_found.error())};
  }
  // A copy, because the list is moved away further down and a demotion replaces this document with
  // the one it wrote.
  Device own = **own_found;
  // Checked before any write to the store, so a revoked device neither changes its role nor
  // refreshes its document.
  if (own.revoked) return {SyncReport{}, takeOffOverlay(now)};

  // Authority bookkeeping.
  const std::string authority_id = network.authority_device;
  // Without the test for an empty id, a device with no id would take itself for the authority in a
  // network that names none.
  const bool is_authority = !self_id.empty() && authority_id == self_id;
  if (!is_authority && held->self.role == kRoleAuthority) {
    // The network named another authority (or none): this device gives
    // the role up in its own document too.
    Membership changed = *held;
    // If this write fails the held role stays authority, so the next pass tries the demotion
    // again.
    auto demoted = UpdateOwnFile(ctx, *store_, changed, DemoteToMember, own);
    if (!demoted) {
      side.push_back(
          base::Wrapf(demoted.error(), "give up the authority role: {}", demoted.error()));
    } else {
      // The later upkeep of the document has to start from the version just written, not from the
      // one read at the start.
      own = changed.self;
      membership_->Update([&](Membership& m) {
        m.self = changed.self;
        m.self_sha = changed.self_sha;
      });
    }
  } else if (is_authority && own.role == kRoleAuthority && held->self.role != kRoleAuthority) {
    // The document already carries the role, so only the held membership has to catch up and
    // nothing is written.
    membership_->Update([](Membership& m) { m.self.role = std::string(kRoleAuthority); });
  }
  if (is_authority && KeeperRelayOwed(network, *store_)) {
    auto settled = SettleRelayDefault(ctx, *store_);
    if (!settled) {
      side.push_back(
          base::Wrapf(settled.error(), "write the keeper's relay default: {}", settled.error()));
    } else {
      // relayTransitions gets this network at the end of the pass, so a default settled here
      // already counts in the same pass.
      network = settled->network;
      membership_->Update([&](Membership& m) { m.network = network; });
    }
  }

  const Sightings heard = sightings();
  // From here on the pass's devices are shared, not copied, by what keeps
  // them past it (the lease plans, the tiers' inputs).
  DeviceList devices = std::make_shared<const std::vector<Device>>(std::move(read->devices));
  // Set before keepOwnFileCurrent runs, which compares the two ids below to decide whether this
  // device publishes a roster.
  last_devices_ = devices;
  last_self_id_ = self_id;
  last_authority_id_ = authority_id;
  const ActiveSet active = activeSet(now);

  // Plan and apply.
  const bool v6_before = v6Proven();
  // One relay plan for the pass: both plans below substitute the same peers.
  std::optional<RelayEndpointMap> relayed;
  PeerPlan plan =
      planPeers(*devices, read->unreadable, self_id, authority_id, heard, active, now, relayed);
  // What comes back is the admitted list, which may differ from the plan; applied_, the roster and
  // the reports are built on it.
  auto admitted = configure(plan.peers, DeviceNames(*devices), DeviceReceipts(*devices), now);
  if (!admitted) {
    return {SyncReport{},
            base::Wrapf(admitted.error(), "sync: configure the overlay: {}", admitted.error())};
  }
  applied_ = std::move(*admitted);
  applied_at_ = now;
  if (is_authority) roster_ = RosterOf(applied_);

  auto states = engine_->PeerStates();
  if (!states) {
    return {SyncReport{},
            base::Wrapf(states.error(), "sync: read the overlay's state: {}", states.error())};
  }
  // Needed before discovery, because shouldDiscover reads from it whether peers are missing and
  // whether the authority is dark.
  SyncReport report = reportFor(*states, plan.skipped, authority_id, self_id, now);

  const base::SteadyTime discovery_start = clock_->Now();
  Discovered found = discover(ctx, own, report, now);
  timings.discovery = clock_->Now() - discovery_start;
  if (found.err) side.push_back(found.err);

  // What discovery learnt changes how peers are dialled: plan once more
  // with this device's fresh addresses.
  if (v6Proven() != v6_before || found.differ) {
    DeviceList observed = std::make_shared<const std::vector<Device>>(
        WithOwnObserved(*devices, self_id, found.observed));
    last_devices_ = observed;
    // Reuses the relay choice of the first plan. Asking RelayPlan again would undo a direct try
    // begun moments ago: its age would be 0 s, below the retry interval, and the peer would go
    // back to its relay endpoint.
    PeerPlan again =
        planPeers(*observed, read->unreadable, self_id, authority_id, heard, active, now, relayed);
    auto readmitted =
        configure(again.peers, DeviceNames(*observed), DeviceReceipts(*observed), now);
    if (!readmitted) {
      return {SyncReport{}, base::Wrapf(readmitted.error(), "sync: configure the overlay: {}",
                                        readmitted.error())};
    }
    applied_ = std::move(*readmitted);
    // Read again because the second configuration may have changed endpoints, and punch and the
    // relay transitions below judge peers by these states.
    states = engine_->PeerStates();
    if (!states) {
      return {SyncReport{},
              base::Wrapf(states.error(), "sync: read the overlay's state: {}", states.error())};
    }
    report = reportFor(*states, again.skipped, authority_id, self_id, now);
  }

  const base::SteadyTime own_start = clock_->Now();
  // Runs after the overlay is configured, so a store that refuses the write does not keep this
  // device from its peers.
  if (auto kept = keepOwnFileCurrent(ctx, own, found.observed, found.differ, now); !kept) {
    side.push_back(kept.error());
  }
  timings.own_file = clock_->Now() - own_start;

  if (auto punched = punch(applied_, *states, now); !punched) side.push_back(punched.error());
  reknock(active, now);

  // Tiers from the freshest states: the punch may have moved endpoints.
  auto fresh = engine_->PeerStates();
  // If the second read fails, the tiers fall back to the states from before the punch rather than
  // failing the pass.
  const std::vector<PeerTier> tiers = recordTiers(fresh ? *fresh : *states, devices, heard, now);

  if (auto moved = relayTransitions(*states, tiers, now, network); !moved) {
    side.push_back(moved.error());
  }
  if (auto probed = reprobeLost(tiers); !probed) side.push_back(probed.error());

  return {report, SideWriteFailure(std::move(side))};
}

// Returns an error in both cases: ErrRevoked when the engine let go of its peers, else the
// engine's failure. In the latter case applied_ keeps its list, and a later pass that still finds
// the device revoked clears the engine again.
base::Error Syncer::takeOffOverlay(base::WallTime now) {
  // Straight to the engine, past admission: a revoked device must not stay
  // connected because a decision about its peers failed.
  auto cleared = engine_->SetPeers({});
  if (on_peers_) on_peers_({});
  if (!cleared) {
    return base::Wrapf(cleared.error(), "sync: take this device off the overlay: {}",
                       cleared.error());
  }
  applied_.clear();
  applied_at_ = now;
  pending_ = 0;
  return ErrRevoked;
}

// Derives the peers, logs the ones left out and swaps in relay endpoints. The caller owns relayed
// and passes it empty to the first plan of a pass; the choice is stored there for a second plan.
PeerPlan Syncer::planPeers(const std::vector<Device>& devices,
                           const std::vector<UnreadableDevice>& unreadable,
                           std::string_view self_id, std::string_view authority_id,
                           const Sightings& sightings, const ActiveSet& active, base::WallTime now,
                           std::optional<RelayEndpointMap>& relayed) {
  PeerPlan plan = PeersFrom(devices, unreadable, self_id, authority_id, sightings, v6Proven(),
                            routable_, active);
  logLeftOut(plan.left_out);
  // Each call of Plan may use up a peer's direct try, hence at most one call for each relayed
  // variable.
  if (!relayed) relayed = relay_.Plan(plan.peers, now, *engine_);
  if (!relayed->empty()) plan.peers = RelayEndpoints(plan.peers, *relayed);
  return plan;
}

// Logs a device when it is first left out or its reason changes. A device left out for the same
// reason in three passes running gives one line.
void Syncer::logLeftOut(const std::vector<LeftOut>& left_out) {
  std::map<std::string, std::string> now;
  for (const LeftOut& row : left_out) {
    auto before = left_out_.find(row.device_id);
    if (logf_ && (before == left_out_.end() || before->second != row.why)) {
      logf_(row.device_id.empty() ? fmt::format("sync: {}", row.why)
                                  : fmt::format("sync: leave out {}: {}", row.device_id, row.why));
    }
    now[row.device_id] = row.why;
  }
  // Replaced whole, so a device that was a peer again for a while is logged anew when it is next
  // left out.
  left_out_ = std::move(now);
}

// Reads applied_ and pending_ as they stand, so it has to be called after a configuration has been
// stored.
SyncReport Syncer::reportFor(const std::vector<engine::PeerState>& states, int skipped,
                             std::string_view authority_id, std::string_view self_id,
                             base::WallTime now) const {
  SyncReport report = ReportOn(applied_, states, skipped, now);
  report.pending = pending_;
  report.authority_dark = AuthorityDark(authority_id, self_id, applied_, states, now);
  return report;
}

// Returns an error even when the fallback worked, since the read still failed; a failing fallback
// is joined to that cause.
base::Error Syncer::unread(const base::Error& cause, base::WallTime now) {
  auto fell_back = refreshFromCache(now);
  if (fell_back) return cause;
  return base::Join({cause, fell_back.error()});
}

base::Status Syncer::refreshFromCache(base::WallTime now) {
  auto snapshot = LoadSnapshot(data_dir_);
  if (!snapshot) {
    // No cache yet is the normal state of a device that has not completed a read, so it is not an
    // error.
    if (base::Is(snapshot.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(
        base::Wrapf(snapshot.error(), "fall back to the cached membership: {}", snapshot.error()));
  }
  // The applied peers came from a newer read than the cache holds.
  if (snapshot->fetched_at < applied_at_) return base::Ok();
  const std::string self_id = membership_->Load()->self.device_id;
  auto own = std::find_if(snapshot->devices.begin(), snapshot->devices.end(),
                          [&](const Device& d) { return d.device_id == self_id; });
  // The cache is no ground for taking this device off the overlay; that happens only on a fresh
  // read, and here the applied peers are left alone.
  if (own == snapshot->devices.end() || own->revoked) return base::Ok();

  const std::string& authority_id = snapshot->network.authority_device;
  last_devices_ = std::make_shared<const std::vector<Device>>(snapshot->devices);
  last_self_id_ = self_id;
  last_authority_id_ = authority_id;
  const Sightings heard = sightings();
  const ActiveSet active = activeSet(now);
  std::optional<RelayEndpointMap> relayed;
  PeerPlan plan =
      planPeers(snapshot->devices, {}, self_id, authority_id, heard, active, now, relayed);
  // When the plan equals what is applied, the engine is not configured again and no peer is poked,
  // which keeps repeated failed reads quiet.
  if (SamePeers(plan.peers, applied_)) return base::Ok();

  auto admitted =
      configure(plan.peers, DeviceNames(snapshot->devices), DeviceReceipts(snapshot->devices), now);
  if (!admitted) {
    return base::Fail(base::Wrapf(admitted.error(),
                                  "configure the overlay from the cached membership: {}",
                                  admitted.error()));
  }
  applied_ = std::move(*admitted);
  // Takes the age of the data, not the present time. If a snapshot fetched at 12:00 were stamped
  // 12:05, the next fallback would find it older than the applied peers and ignore it, even with
  // new sightings or leases to apply.
  applied_at_ = snapshot->fetched_at;
  auto states = engine_->PeerStates();
  if (!states) {
    return base::Fail(base::Wrapf(states.error(), "read the overlay's state: {}", states.error()));
  }
  // The last step's result is the result of the fallback, so a failed poke reaches the caller
  // joined to the failed read.
  return punch(applied_, *states, now);
}

// Logs only passes of kSlowPass or longer.
void Syncer::reportTimings(const PollTimings& timings) const {
  const base::Duration total = clock_->Now() - timings.start;
  if (total < kSlowPass || !logf_) return;
  // Whatever the three measured parts do not explain: a pass of 3000 ms with 1200, 900 and 400 ms
  // measured leaves 500 ms for planning, configuring and punching.
  const base::Duration rest = total - timings.membership - timings.discovery - timings.own_file;
  logf_(fmt::format(
      "poll: held the poll lock {} ms (membership read {} ms, discovery {} ms, own file {} ms, "
      "the rest {} ms)",
      WholeMillis(total), WholeMillis(timings.membership), WholeMillis(timings.discovery),
      WholeMillis(timings.own_file), WholeMillis(rest)));
}

}  // namespace syncer
