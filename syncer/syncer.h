// Syncer: turns the control plane's membership into the overlay engine's
// peer set, once per poll.
//
// One Syncer exists per running overlay. The daemon makes it during overlay
// bring-up (NewSyncer), seeds it from the cached membership (SeedMembership,
// then Configure with the snapshot's peers) so the overlay is up before the
// first poll, and drops it when the overlay stops. It has no loop of its
// own: the daemon's supervising thread calls SyncOnce for each pass and then
// NextInterval for the delay before the next one.
//
// One pass reads the membership through the Store, saves the snapshot cache
// and hands it to the daemon, checks that this device is still enrolled and
// not revoked, keeps the authority bookkeeping, derives the wanted peers
// (syncer/peer_derivation.h), has admission decide them
// (admission/admission.h), applies them to the engine, reports how many
// are connected, discovers this device's observed addresses and keeps its
// own document current, punches and knocks, records path tiers
// (syncer/tiers.h) and engages or releases relays. When the store
// cannot be read the pass falls back to the snapshot cache.
//
// Threads and locks. SyncOnce runs on the daemon's supervising thread and
// holds poll_mu_ for the whole pass (store reads and writes, discovery,
// engine reconfiguration, the daemon's callbacks); every reconfiguration
// between passes (the demand hook, the lane clock) takes the same lock, so
// at most one runs at a time. Lock order: poll_mu_, then adm_mu_ or
// tiers_mu_, then the link memory's lock; under poll_mu_ the daemon's
// callbacks may take the daemon's, the engine's or the LAN lane's lock.
// cadence_mu_, discovery_mu_, ingress_mu_ and burst_mu_ are leaves (the
// fast-dial task takes burst_mu_ and tiers_mu_, never poll_mu_). The
// membership is shared with the daemon copy-on-write
// (membership/shared_membership.h).
//
// Tasks: every task the syncer starts (knocks, the fast-dial burst, the lane
// clock) belongs to it and is joined by Close, which the destructor calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/receipts.h"
#include "admission/admission.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "documents/documents.h"
#include "engine/config.h"
#include "logsink/sink.h"
#include "membership/membership.h"
#include "membership/shared_membership.h"
#include "membership/snapshot.h"
#include "store/store.h"
#include "syncer/cadence.h"
#include "syncer/endpoint_choice.h"
#include "syncer/link_memory.h"
#include "syncer/peer_derivation.h"
#include "syncer/peer_engine.h"
#include "syncer/relay_plan.h"
#include "syncer/sync_report.h"
#include "syncer/tiers.h"

namespace syncer {

inline constexpr base::Duration kDefaultHeartbeatInterval = base::hours(24);
inline constexpr base::Duration kDefaultFastDialPause = base::seconds(1);
// What a pass or a reconfiguration after Close fails with.
inline const base::Error ErrSyncerClosed = base::NewSentinel("the syncer is closed");

// A pass this much later than the widest cadence allows means the machine
// slept: its addresses are looked at afresh.
inline constexpr base::Duration kSleepSlack = base::seconds(60);
// A pass holding the poll lock this long logs where the time went.
inline constexpr base::Duration kSlowPass = base::seconds(5);
// An on-demand lease: how long a demanded peer stays dialled.
inline constexpr base::Duration kLeaseLength = base::minutes(10);
// The IPv6 proof survives a forced discovery this long after it was made.
inline constexpr base::Duration kV6ProofGrace = base::seconds(30);
// The lane clock looks at the leases this often while any is held.
inline constexpr base::Duration kLaneClockPeriod = base::seconds(60);
// A leased peer is knocked for through the authority this often.
inline constexpr base::Duration kKnockPeriod = base::seconds(240);
// One knock's time limit.
inline constexpr base::Duration kKnockTimeLimit = base::seconds(10);
// A cold peer's burst: redials, and looks (kDefaultFastDialPause apart).
inline constexpr int kBurstRedials = 3;
inline constexpr int kBurstLooks = 30;

// The syncer's settings and the daemon's callbacks. Every callback may be
// empty.
struct SyncerConfig {
  // The admission ledger's settings: the vault ledgers' directory (empty:
  // the standard one); the account network id and the accounts service's
  // key set, with which sign-in receipts admit (both or neither).
  std::string admission_vault_dir;
  // Admits every listed device without a ledger. A test setting, off by
  // default: without it (and without an admitter) admission is the ledger
  // decision (admission::LedgerAdmission over the data directory).
  bool admit_all = false;
  // The daemon's logger; every log line of the syncer goes through it.
  logsink::LogFunc logf;
  std::string account_network_id;
  std::shared_ptr<accounts::AccountKeys> account_keys;
  // A test's own admission decision, in place of the ledger's.
  std::shared_ptr<admission::Admitter> admitter;

  base::Duration idle_interval{};       // calm poll gap and waiting-gap ceiling; 120 s
  base::Duration active_interval{};     // first step of every backoff and gap; 15 s
  base::Duration heartbeat_interval{};  // longest gap between own-document writes; 24 h
  base::Duration watched_interval{};    // poll gap under a healthy change watch; 30 min
  base::Duration fast_dial_pause{};     // pause between fast-dial looks; 1 s
  base::Duration relay_direct_retry{};  // how often a relayed peer is dialled directly; 60 s

  // Published in this device's own document.
  int backend_port = 0;  // 0: publish nothing new
  bool client_only = false;
  int front_door_port = 0;
  int keeper_port = 0;
  std::string keeper_url;
  std::vector<int> ingress_ports;
  int lan_door_port = 0;
  std::string daemon_build;

  // After every engine reconfiguration, with the admitted peers.
  std::function<void(const std::vector<engine::Peer>&)> on_peers;
  // After every successful membership read.
  std::function<void(const membership::Snapshot&)> on_membership;
  // This device's local-network "ip:port" endpoints of its UDP port.
  std::function<std::vector<std::string>()> listen_endpoints;
  // This device's "ip:port" addresses as seen from outside.
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> discover_observed;
  // Whether a UDP path toward an "ip:port" exists.
  RoutableFunc routable;
  // Device id -> "ip:port" heard by multicast DNS on this network.
  std::function<Sightings()> discover_lan;
  // The syncer's clock (wall time for what is compared, steady time for the
  // pass timings and its timers); the system clock when null.
  base::Clock* clock = nullptr;
  // Asks the authority to knock on a member for this device.
  std::function<base::Status(const base::Context&, std::string_view)> knock;
};

// The report of a pass: Connected counts every state with a fresh
// handshake; Idle the applied on-demand peers without an endpoint; Peers
// the others.
SyncReport ReportOn(const std::vector<engine::Peer>& applied,
                    const std::vector<engine::PeerState>& states, int skipped, base::WallTime now);

// A member holds a dialled authority peer without a handshake in the last
// 180 s (or with no state at all). Never on the authority itself.
bool AuthorityDark(std::string_view authority_id, std::string_view self_id,
                   const std::vector<engine::Peer>& applied,
                   const std::vector<engine::PeerState>& states, base::WallTime now);

class Syncer {
 public:
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // One whole pass on the caller's thread. ErrRevoked comes back only once
  // the engine holds no peers.
  SyncOutcome SyncOnce(const base::Context& ctx);

  // The delay before the next pass, after a pass with this report and
  // error; watched tells whether the hosted change watch is healthy.
  base::Duration NextInterval(const SyncReport& report, const base::Error& err, bool watched);
  // Some recorded peer is unreachable after having been connected.
  bool LostPeer();

  // The apply step with the clock's time: on success the admitted list is
  // the applied one, fetched_at its membership's time. The daemon calls it
  // once when it seeds the overlay from the cached membership.
  base::Result<std::vector<engine::Peer>> Configure(
      const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>& names,
      const std::map<std::string, std::string>& receipts, base::WallTime fetched_at);
  // Remembers the snapshot's devices, this device's id and the snapshot's
  // authority, for reconfigurations before the first pass.
  void SeedMembership(const membership::Snapshot& snapshot);

  // The last recorded path tiers, with their relay notes.
  std::vector<PeerTier> PeerTiers();

  // ---- admission, each under the admission lock with the clock's time ----
  // A copy of the last admission report.
  admission::Admissions Admissions();
  // Refuses the device from the next pass on (the daemon's revoke).
  base::Status Deny(const std::string& device_id, const std::string& by);
  // The owner routes; refusals are admission::AdmissionRefusals.
  base::Status InstallOwner(const std::vector<admission::AdmissionStatement>& statements,
                            const admission::OwnerGenesis& genesis);
  base::Status RotateOwner(const admission::OwnerRotation& rotation);
  base::Status AppendStatement(const admission::AdmissionStatement& statement);

  // Makes the next pass discover this device's addresses (after a wake or
  // a path change); a fresh IPv6 proof survives it.
  void ForceDiscovery();
  // ForceDiscovery, and the IPv6 proof is dropped.
  void PathChanged();
  // Replaces the ingress ports to publish.
  void SetIngressPorts(std::vector<int> ports);

  // The engine's demand hook: something on this device wants to reach the
  // device. An on-demand peer is leased for kLeaseLength (a later demand
  // only extends the lease): the engine is reconfigured with its endpoint,
  // it is poked and knocked for through the authority. Any other device
  // changes nothing. Runs on the engine's demand thread; takes the poll lock.
  void Demand(std::string_view device_id);

  // Joins every task the syncer started. Later calls return at once. Once
  // closed, SyncOnce and Configure refuse (wrapping ErrSyncerClosed) and
  // touch neither the store nor the engine.
  void Close();

 private:
  friend std::shared_ptr<Syncer> NewSyncer(std::shared_ptr<store::Store> store,
                                           std::shared_ptr<PeerEngine> engine,
                                           std::shared_ptr<membership::SharedMembership> membership,
                                           std::filesystem::path data_dir, SyncerConfig config);
  friend class SyncerInspector;  // tests

  Syncer() = default;

  // Where one pass spent its time (steady clock).
  struct PollTimings {
    base::SteadyTime start;
    base::Duration membership{};
    base::Duration discovery{};
    base::Duration own_file{};
  };

  // What a discovery found: the observed addresses, whether they differ
  // from the own document's, and its failure (a side write).
  struct Discovered {
    std::vector<std::string> observed;
    bool differ = false;
    base::Error err;
  };

  // One cold peer's burst: redials and looks left.
  struct BurstPeer {
    int redials = kBurstRedials;
    int looks = kBurstLooks;
  };

  // ---- the pass (sync_pass.cc), with poll_mu_ held ----
  SyncOutcome pass(const base::Context& ctx, base::WallTime now, PollTimings& timings);
  // Empties the engine for a revoked device, past admission, and returns
  // ErrRevoked (or why the engine could not be emptied).
  base::Error takeOffOverlay(base::WallTime now);
  // The peers of a membership with the relay substitution applied; logs
  // the devices it leaves out. The relay plan is asked when relayed holds
  // none yet and kept there, so a second plan of the same pass substitutes
  // the same peers (each asking may use up a direct try).
  PeerPlan planPeers(const std::vector<documents::Device>& devices,
                     const std::vector<membership::UnreadableDevice>& unreadable,
                     std::string_view self_id, std::string_view authority_id,
                     const Sightings& sightings, const ActiveSet& active, base::WallTime now,
                     std::optional<RelayEndpointMap>& relayed);
  // The pass's report from the applied peers and the engine's states.
  SyncReport reportFor(const std::vector<engine::PeerState>& states, int skipped,
                       std::string_view authority_id, std::string_view self_id,
                       base::WallTime now) const;
  // The cache fallback after a failed membership read: the read error,
  // joined with the fallback's own failure when there is one.
  base::Error unread(const base::Error& cause, base::WallTime now);
  base::Status refreshFromCache(base::WallTime now);
  void reportTimings(const PollTimings& timings) const;
  // One line for each device left out, unless the last plan left it out
  // for the same reason.
  void logLeftOut(const std::vector<LeftOut>& left_out);
  base::Duration widestCadence();
  Sightings sightings() const;

  // ---- the apply step (syncer.cc), with poll_mu_ held ----
  base::Result<std::vector<engine::Peer>> configure(
      const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>& names,
      const std::map<std::string, std::string>& receipts, base::WallTime now);
  void logEndpointMoves(const std::vector<engine::Peer>& admitted) const;

  // ---- discovery and own-document upkeep (self_discovery.cc), with poll_mu_ held ----
  Discovered discover(const base::Context& ctx, const documents::Device& own,
                      const SyncReport& report, base::WallTime now);
  base::Status keepOwnFileCurrent(const base::Context& ctx, const documents::Device& own,
                                  const std::vector<std::string>& observed, bool observed_moved,
                                  base::WallTime now);
  bool v6Proven();
  // With discovery_mu_ held.
  bool shouldDiscover(const SyncReport& report, base::WallTime now);

  // ---- on-demand leases and knocks (leases.cc), with poll_mu_ held ----
  ActiveSet activeSet(base::WallTime now);
  void armLaneClock();
  void reknock(const ActiveSet& active, base::WallTime now);
  void knockNow(const std::string& device_id, base::WallTime now);
  // The tiers between passes (silence runs not advanced); takes tiers_mu_.
  void refreshTiers(base::WallTime now);
  // One lane-clock run, on the timer's thread; takes poll_mu_.
  void laneTick();

  // ---- punch and relay engagement (punch.cc), with poll_mu_ held ----
  base::Status punch(const std::vector<engine::Peer>& applied,
                     const std::vector<engine::PeerState>& states, base::WallTime now);
  base::Status relayTransitions(const std::vector<engine::PeerState>& states,
                                const std::vector<PeerTier>& tiers, base::WallTime now,
                                const documents::Network& network);
  base::Status reprobeLost(const std::vector<PeerTier>& tiers);
  base::Status stopRelaying(const std::string& device_id);
  // Starts or restarts a burst for each cold device; takes burst_mu_.
  void watchCold(const std::vector<std::string>& device_ids);
  // The burst task: takes burst_mu_ and tiers_mu_, never poll_mu_.
  void fastDial();

  // ---- path tiers (sync_tiers.cc) ----
  // With poll_mu_ held; takes tiers_mu_.
  std::vector<PeerTier> recordTiers(const std::vector<engine::PeerState>& states,
                                    const DeviceList& devices, const Sightings& sightings,
                                    base::WallTime now);
  // Republishes the tiers from fresh states once a handshake landed between
  // passes; takes tiers_mu_ (never poll_mu_).
  void publishLanded(base::WallTime now);
  void noteRelay(RelayNotes notes);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<PeerEngine> engine_;
  std::shared_ptr<membership::SharedMembership> membership_;
  std::filesystem::path data_dir_;
  base::Clock* clock_ = nullptr;
  logsink::LogFunc logf_;

  std::mutex adm_mu_;  // guards admission_ (the decision and its files); taken inside poll_mu_
  std::shared_ptr<admission::Admitter> admission_;
  int pending_ = 0;  // under poll_mu_: pending rows after the last apply

  std::mutex cadence_mu_;  // guards cadence_; a leaf
  Cadence cadence_{{}, {}, {}};
  base::Duration active_interval_{};
  base::Duration heartbeat_interval_{};
  base::Duration fast_dial_pause_{};

  // Published values.
  int backend_port_ = 0;
  bool client_only_ = false;
  int lan_door_port_ = 0;
  std::string daemon_build_;
  int front_door_port_ = 0;
  int keeper_port_ = 0;
  std::string keeper_url_;
  std::mutex ingress_mu_;  // guards ingress_ports_; a leaf
  std::vector<int> ingress_ports_;

  std::function<void(const std::vector<engine::Peer>&)> on_peers_;
  std::function<void(const membership::Snapshot&)> on_membership_;
  std::function<std::vector<std::string>()> listen_endpoints_;
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> discover_observed_;
  RoutableFunc routable_;
  std::function<Sightings()> discover_lan_;
  std::function<base::Status(const base::Context&, std::string_view)> knock_;

  // Guards the discovery state below, which ForceDiscovery and PathChanged
  // change outside the poll lock; a leaf.
  std::mutex discovery_mu_;
  std::optional<base::WallTime> last_discovery_;  // empty forces a discovery
  base::Duration discovery_gap_{};
  bool v6_proven_ = false;
  std::optional<base::WallTime> v6_proven_at_;
  bool waiting_ = false;

  // The poll lock: held for a whole pass and by every reconfiguration
  // between passes. Guards everything below it up to tiers_mu_.
  std::mutex poll_mu_;
  std::optional<base::WallTime> last_sync_at_;     // start of the last pass
  std::vector<std::string> discovered_;            // last non-empty discovery answer
  std::vector<engine::Peer> applied_;              // the list last applied to the engine
  base::WallTime applied_at_{};                    // fetch time of the membership behind it
  std::vector<documents::AdmittedDevice> roster_;  // on the authority: the roster to publish
  Leases leases_;                                  // on-demand leases
  std::map<std::string, base::WallTime, std::less<>> last_knock_;
  // Devices of the last membership read.
  DeviceList last_devices_ = std::make_shared<const std::vector<documents::Device>>();
  std::string last_self_id_;
  std::string last_authority_id_;
  std::map<std::string, std::string, std::less<>> dialled_;  // endpoint each peer was punched on
  Silences silences_;                                        // current silence runs
  RelayPlan relay_;                                          // relayed peers, direct retries
  std::map<std::string, std::string> left_out_;              // device id -> why, as last logged

  std::shared_ptr<base::Timer> lane_timer_;  // the armed lane clock, if any

  // Guards burst_ (none while no burst task runs); taken alone, or under
  // poll_mu_. burst_cv_ wakes the task's pause on Close.
  std::mutex burst_mu_;
  std::condition_variable burst_cv_;
  std::optional<std::map<std::string, BurstPeer, std::less<>>> burst_;

  std::mutex tiers_mu_;  // guards the three below; taken after poll_mu_
  std::vector<PeerTier> tiers_;
  RelayNotes relay_notes_;
  std::optional<TierInputs> tier_base_;

  std::unique_ptr<LinkMemory> links_;

  std::atomic<bool> closed_{false};
  base::TaskGroup tasks_;  // every task the syncer starts
};

// Makes the syncer of one running overlay: copies every setting and
// callback, applies the defaults (a setting that is zero or negative takes
// its default; a null clock is the system clock) and makes the link memory
// in data_dir. No I/O.
std::shared_ptr<Syncer> NewSyncer(std::shared_ptr<store::Store> store,
                                  std::shared_ptr<PeerEngine> engine,
                                  std::shared_ptr<membership::SharedMembership> membership,
                                  std::filesystem::path data_dir, SyncerConfig config);

}  // namespace syncer
