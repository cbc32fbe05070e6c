// The running daemon: the record every part of the daemon reads and writes,
// and its life in three steps.
//
//   New    completes the options and builds the record; touches no file,
//          socket or network.
//   Start  claims the data directory, adopts the active saved network,
//          binds the local front door, serves the control socket and starts
//          the supervising task and the watchers.
//   Close  stops everything once, within the drain window; later calls wait
//          for the first and return its result.
//
// Locks: mu_ (the daemon lock) guards the published overlay pointers and the
// small state below; it is held only to read or write them, never across a
// call into the engine, the syncer, a lane, a store, the network or another
// component. front_door_mu_ is held across the whole bind of the local front
// door and across reading or clearing it; the two are never held together.
//
// Threads: New, Start and Close run on the caller's thread (Close may run on
// one of its own while the process waits). The watchers run in watchers_,
// joined by Close. Readers on other threads (the control server's
// connections, the syncer's callbacks) take mu_ for every read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/sync.h"
#include "control/commands.h"
#include "control/records.h"
#include "control/server.h"
#include "daemon/browse_holder.h"
#include "daemon/commands.h"
#include "daemon/home_port.h"
#include "daemon/link_door.h"
#include "daemon/options.h"
#include "drain/drain.h"
#include "engine/engine.h"
#include "frontdoor/peer.h"
#include "frontdoor/server.h"
#include "http/server.h"
#include "membership/membership.h"
#include "membership/shared_membership.h"
#include "membership/snapshot.h"
#include "portmap/portmap.h"
#include "store/store.h"
#include "syncer/tiers.h"

namespace accounts {
class AccountKeys;
}
namespace chain {
class Set;
struct Plan;
}  // namespace chain
namespace control {
class Engine;
}
namespace engine {
class Engine;
}
namespace dovand {
class SSHDoor;
class ReconnectWatch;
class StallWatch;
class StatusMirror;
struct StatusTarget;
class HttpsLane;
}  // namespace dovand
namespace httpsname {
class Manager;
}
namespace hosted {
class HostedClient;
}
namespace httpsname {
struct Material;
}
namespace keystore {
class Store;
}
namespace lanlane {
class Door;
class Lane;
}  // namespace lanlane
namespace syncer {
class Syncer;
}
namespace upstream {
class Lane;
}

namespace dovand {

struct Account;

// Mode of the data directory and of each saved network's directory.
inline constexpr mode_t kDataDirMode = 0700;
// Retry period of the local front door's bind.
inline constexpr base::Duration kFrontDoorRetryEvery = std::chrono::seconds(15);
// The limit of one observed-endpoint discovery, and the time from which
// one is worth a log line.
inline constexpr base::Duration kObservedEndpointTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kSlowDiscovery = std::chrono::seconds(1);
// Kicks closer together than this share one pass.
inline constexpr base::Duration kResumeSyncCoalesce = std::chrono::seconds(2);
// The limit of one kicked pass, queueing included.
inline constexpr base::Duration kResumeSyncBudget = std::chrono::seconds(20);
// The limit of a loopback dial of the front doors that no engine takes.
inline constexpr base::Duration kLoopbackDialTimeout = std::chrono::seconds(10);
// Random bytes of the per-process peer-stamp token (32 hex digits).
inline constexpr size_t kPeerStampBytes = 16;

// The status mirror's answer on a device without a hosted network.
inline constexpr std::string_view kNoHostedNetwork = "no-hosted-network";
// The limits of the fleet-status and account-of reads.
inline constexpr base::Duration kFleetStatusTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kAccountOfTimeout = std::chrono::seconds(10);
// The limit of one group-file call and of one leave notice, and the commit
// message of a group file's write.
inline constexpr base::Duration kGroupFileTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kGroupLeaveTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kGroupFileMessage = "group file";

// A hosted store's error as a group-file error of the control API.
base::Error groupWireError(const base::Error& err);

// The daemon's states.
inline constexpr std::string_view kStateUnenrolled = "unenrolled";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateRevoked = "revoked";

// The road choice of the station rows: the self rows, then per loopback
// proxy its tunnel row while its tier is live, else its chain row when one
// exists; then the chain rows of stations without a proxy.
std::vector<frontdoor::Peer> LaneRows(std::vector<frontdoor::Peer> self_rows,
                                      const std::vector<frontdoor::Peer>& chain_rows,
                                      const std::map<std::string, int>& proxies,
                                      const std::map<std::string, std::string>& tiers,
                                      const std::map<std::string, std::string>& names);
// The tiers with every peer that handshook within the session window
// marked "direct" (or "relay" through a relay endpoint), unless its tier is
// live or "idle" already.
std::map<std::string, std::string> LiveTiers(std::map<std::string, std::string> tiers,
                                             const std::vector<engine::PeerState>& states,
                                             base::WallTime now);

// The ingress ports of the option, with the keeper port when this station
// hosts the book keeper.
std::vector<int> WithKeeperPort(const Options& o);

// Whether the system has a route for UDP toward an "ip:port" (a socket is
// connected, nothing is sent).
bool RoutableUDP(std::string_view addr_port);

// Fills the span with bytes of the system's secure random source.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;
base::Status SystemRandom(std::span<uint8_t> out);

// The per-process peer-stamp token: kPeerStampBytes of the random source as
// lower-case hex. Fails when the source fails, so no daemon runs with an
// empty token.
base::Result<std::string> NewPeerStampToken(const RandomSource& random = SystemRandom);

// What tests replace.
struct Seams {
  RandomSource random;           // SystemRandom when empty
  base::Clock* clock = nullptr;  // SystemClock() when null
};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Completes the options; fails only with WithDefaults' error, or when the
  // random source cannot make the peer-stamp token.
  static base::Result<std::shared_ptr<Daemon>> New(Options opts, Seams seams = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Called once, after New. Returns the first error of creating the data
  // directory, adopting the active saved network or serving the control
  // socket, and does not undo what it did before it.
  base::Status Start();
  // Runs once; every call returns the first call's result.
  base::Status Close();

  const std::string& SocketPath() const { return opts_.SocketPath; }
  std::string DeviceID() const;
  const Options& options() const { return opts_; }

  std::string currentState() const;
  void setState(std::string_view state);
  // True while no syncer is published: the overlay is down.
  bool overlayDown() const;
  // The role of this device in the active membership, empty without one.
  void publishRole();
  std::string role() const;
  // The name this device is published under, else its configured name.
  std::string selfLabelName() const;
  // A TCP connection to a port of another device of the network: over the
  // overlay, or chained through the authority (peer_dial.cc).
  base::Result<std::shared_ptr<netio::Conn>> dialPeer(const base::Context& ctx,
                                                      const std::string& host, int port);
  // The running engine as the control server reads it, or null.
  std::shared_ptr<control::Engine> currentEngine() const;
  // The syncer's tiers; empty without a syncer.
  std::vector<syncer::PeerTier> currentTiers() const;
  std::string activeSlotID() const;
  // The directory of the active saved network, empty without one.
  std::string slotDataDir() const;

  // Makes a saved network the active one in memory.
  base::Status adoptSlot(std::string_view slot_id);

  // The home UDP port's facts for the control API.
  control::ListenPortInfo listenPortInfo() const;
  // The saved networks for the control API, in slot order.
  std::vector<control::SavedNetwork> savedNetworks() const;

  // The local front door's listen address, empty while it is not bound.
  std::string frontDoorAddr() const;
  // The station rows of the front doors and the control API.
  std::vector<frontdoor::Peer> frontDoorPeers() const;
  // The front doors' dialer: the engine's proxies without a loopback hop,
  // else the system's TCP within kLoopbackDialTimeout.
  base::Result<std::shared_ptr<netio::Conn>> dialLoopback(const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view address) const;
  // The chain set's rows, empty without one.
  std::vector<frontdoor::Peer> chainPeers() const;
  // Keeps networkName_ as this device's document in the snapshot names it.
  void publishNetworkName(const std::string& device_id, const membership::Snapshot& snap);
  // The front doors' common settings: the rows, the log, the loopback
  // dialer and the wake-up of routed peers.
  frontdoor::Config frontDoorConfig();
  // dialLoopback as a dial function that holds the daemon weakly.
  http::DialFunc loopbackDialer();
  // A request about to go to another device's road: wakes that peer.
  void routedTo(const frontdoor::Peer& row);
  // How the path watch reads the network path; PathReading when unset.
  // Set before Start.
  void setPathRead(std::function<std::string()> read) { path_read_ = std::move(read); }
  // The home port's reclaim period; kHomePortRetryEvery when 0.
  void setHomePortRetry(base::Duration every) { home_port_retry_ = every; }
  // The retry period of the front door's bind; kFrontDoorRetryEvery when 0.
  void setFrontDoorRetry(base::Duration every) { front_door_retry_ = every; }
  // What keeps a bound port mapped on the router; portmap::Maintain when
  // unset. Set before Start.
  using PortmapStart =
      std::function<void(const base::Context&, uint16_t, const portmap::OnChange&)>;
  void setStartPortmap(PortmapStart start) { start_portmap_ = std::move(start); }

  void logf(std::string_view line) const { log_(line); }
  const base::Context& context() const { return ctx_; }

  // Runs work on the supervising task (one command at a time, never during
  // a pass) and answers its error, ErrStopping, or ctx's error.
  base::Status submit(const base::Context& ctx, Work work);
  // A kick from the app, the path watch or the stall watch: one fresh pass
  // (kicks within 2 s of the last share it; a rebind kick always runs one,
  // after rebinding the engine's sockets).
  base::Status syncNow(const base::Context& ctx, bool rebind);
  // A kick after a local change.
  base::Status syncChanged(const base::Context& ctx);

  // A running overlay, as the bring-up publishes it.
  struct Overlay {
    std::shared_ptr<syncer::Syncer> syncer;
    std::shared_ptr<engine::Engine> engine;  // may be null in tests
    std::shared_ptr<membership::SharedMembership> member;
    std::shared_ptr<store::Store> store;
    std::function<bool()> watch_healthy;  // the hosted change watch's health
    bool changes = false;                 // the store notifies changes (notifyChange)
  };
  // Publishes a running overlay; the supervising task (or Start before it
  // runs) is the only caller.
  void publishOverlay(Overlay o);
  // Takes the published overlay down and closes its syncer and engine.
  void stopOverlay();
  // A change notification of the hosted change watch.
  void notifyChange();

  // Enrolment, activation and following the account (enroll.cc); the
  // membership commands (membership_commands.cc). Each runs as a command on
  // the supervising task.
  base::Status enrollWith(const base::Context& ctx, const std::string& inherit,
                          const control::EnrollRequest& req);
  base::Status activate(const base::Context& ctx, const std::string& network);
  base::Result<control::FollowAccountResult> followAccount(
      const base::Context& ctx, const control::FollowAccountRequest& req);
  base::Status leave(const base::Context& ctx, const std::string& network);
  base::Status revoke(const base::Context& ctx, const std::string& device_id,
                      const std::string& token);
  base::Status rename(const base::Context& ctx, const std::string& device_id,
                      const std::string& name, const std::string& token);
  base::Status rotate(const base::Context& ctx, const std::string& token);
  base::Result<control::LANLanePayload> setLANLane(const base::Context& ctx, bool on);
  base::Result<control::RelayPayload> setRelay(const base::Context& ctx, bool on);
  base::Result<control::NetworkPurposePayload> setNetworkPurpose(const base::Context& ctx,
                                                                 const std::string& purpose);
  base::Result<control::InvitePayload> invite(const base::Context& ctx, const std::string& token);
  // The ssh door (ssh_door.cc): its status, and the command that opens or
  // closes it.
  control::SSHDoorPayload sshDoorStatus() const;
  base::Result<control::SSHDoorPayload> setSSHDoor(const base::Context& ctx, bool open, int seconds,
                                                   bool always);
  // The ingress ports to publish now, the ssh door's included.
  std::vector<int> ingressPortsNow() const;
  // Whether the account sign-in may travel to a worker.
  bool accountWorkerPinned(std::string_view worker) const;
  // The link door's watches (link_watches_daemon.cc): a cause that can
  // cut the road opens a reconnect episode; the first link door of the
  // process opens the "start" one from the daemon's birth; every call the
  // door observes goes to the reconnect watch, then the stall watch.
  void beginReconnect(std::string_view cause);
  void beginStartEpisode();
  void observeLinkCall(const frontdoor::CallEnd& e);
  // The road to the serving station in one line (the dark-spell facts).
  std::string hopFacts(const std::string& serving) const;
  // Why a station of that name can or cannot be reached (explain.cc).
  base::Result<control::ExplainStation> explainStation(const std::string& name) const;
  // The status mirror and the hosted-only queries (status_targets.cc).
  std::vector<StatusTarget> statusTargets() const;
  control::StatusAck statusDoc(const std::string& doc);
  base::Result<control::FleetStatusPayload> fleetStatus(const base::Context& ctx) const;
  base::Result<control::AccountOfPayload> accountOf(const base::Context& ctx) const;
  // The group's files of the running team network (group_files.cc).
  struct TeamNetwork {
    std::string group_id;
    std::shared_ptr<hosted::HostedClient> client;
  };
  base::Result<TeamNetwork> teamNetwork() const;
  base::Result<control::GroupListing> groupFiles(const base::Context& ctx,
                                                 const std::string& dir) const;
  base::Result<control::GroupFile> groupFile(const base::Context& ctx,
                                             const std::string& path) const;
  base::Result<control::GroupFileWritten> putGroupFile(const base::Context& ctx,
                                                       const std::string& path,
                                                       const std::string& content,
                                                       const std::string& expected_sha) const;
  // Tells a saved team network, best effort within kGroupLeaveTimeout,
  // that this station is off it; never fails (the commands that leave or
  // switch networks call it).
  void signalGroupLeave(const base::Context& ctx, const std::string& slot_id, bool retire) const;

 private:
  Daemon(Options opts, Seams seams, std::string peer_stamp);
  // Makes ssh_door_ once the record is owned (its hooks hold it weakly).
  void makeSSHDoor();

  base::Status bindFrontDoor();
  void retryFrontDoor();
  base::Status startWatcher(std::string name, std::function<void()> fn);
  base::Status closeOnce();
  base::Status serveControl(control::SocketLock lock);

  // The supervising task and its steps.
  void supervise();
  void resume();
  void loop();
  bool awaitCommand();
  bool poll();
  void revoked();
  base::Status pollFresh(const base::Context& ctx, std::shared_ptr<syncer::Syncer> s,
                         bool path_changed);
  // Overlay bring-up and tear-down (overlay.cc): bring-up from a resume
  // (with the cached snapshot) or an enrolment (without one).
  base::Status startOverlay(std::shared_ptr<store::Store> store,
                            std::shared_ptr<membership::SharedMembership> member,
                            const membership::Snapshot* cached);
  void stopOverlayWith(const base::Context& ctx, drain::Doors also);
  base::Result<int> seedFromCache(syncer::Syncer& s, const std::string& self_id,
                                  const membership::Snapshot& cached);
  void startPortBound(const base::Context& ctx, const std::string& device_id,
                      const std::shared_ptr<engine::Engine>& eng);
  // The router's port mapping of the bound port (portmap_upkeep.cc).
  void startPortmap(const base::Context& bound_ctx, uint64_t gen,
                    const std::shared_ptr<engine::Engine>& eng);
  portmap::OnChange portmapGranted(uint64_t gen, const std::shared_ptr<engine::Engine>& eng);
  std::string accountNetworkID() const;
  // Enrolment's helpers (enroll.cc) and the commands' (membership_commands.cc).
  struct Enrolled {
    std::shared_ptr<membership::SharedMembership> member;
    std::shared_ptr<store::Store> store;
  };
  base::Result<Enrolled> enrolled() const;
  bool slotSavedFor(const std::function<bool(const Account&)>& test) const;
  base::Status enrollFailed(const std::string& prev_slot, const std::string& prev_device,
                            std::shared_ptr<keystore::Store> prev_ks, const std::string& prev_state,
                            bool fresh, base::Error err);
  base::Result<std::string> resolveAccountKeeper(const base::Context& ctx,
                                                 const std::string& token);
  base::Result<std::shared_ptr<hosted::HostedClient>> accountAdminClient(
      const membership::Membership& member, const std::shared_ptr<store::Store>& store,
      const std::string& token, std::string_view verb) const;
  void denyLocally(const std::string& device_id);
  void reconcileNow(const base::Context& ctx);
  // The admission hooks, the network facts and the account key set with
  // its upkeep (admission_hooks.cc).
  std::shared_ptr<accounts::AccountKeys> accountKeys();
  void startAccountKeyUpkeep(const base::Context& overlay_ctx);
  base::Result<std::shared_ptr<syncer::Syncer>> admissionSyncer() const;
  control::RawJSON admissions() const;
  base::Status admissionOwner(const control::AdmissionOwnerRequest& req);
  base::Status admissionStatement(const control::RawJSON& statement);
  control::NetInfo netInfo() const;
  // The chain plan of a membership the syncer read.
  void reconcileChain(const membership::Snapshot& snap);
  // Logs a changed chain plan once.
  void notePlan(const chain::Plan& plan, const std::string& serving);
  // The overlay front door (overlay_front_door.cc).
  base::Status startOverlayFrontDoor(const std::shared_ptr<engine::Engine>& eng);
  void closeOverlayFrontDoor();
  std::map<std::string, http::Handler> overlayRoutes(const std::shared_ptr<engine::Engine>& eng);
  // The link door and its serving station (link_door.cc).
  std::shared_ptr<frontdoor::DiskKeep> linkKeep();
  std::shared_ptr<LinkLane> startLinkDoor(
      const base::Context& ctx, const std::shared_ptr<membership::SharedMembership>& member);
  void followLinkDoor(const std::string& device_id, const membership::Snapshot& snap);
  LinkLane::Facts linkFacts() const;
  std::shared_ptr<engine::Engine> currentOverlayEngine() const;
  http::Handler linkMaterialDoor(const std::shared_ptr<engine::Engine>& eng);
  std::string servingDevice() const;
  void rechainForServing();
  // The HTTPS link lane's certificate manager as the link door and the
  // link-material route use it (link_manager.cc): whether this device runs
  // one, its certificate (null while none is held) and its material.
  bool runsHTTPSManager() const;
  std::shared_ptr<const netio::TLSCertificate> httpsCertificate() const;
  std::optional<httpsname::Material> httpsMaterial() const;
  // The HTTPS link lane on the authority (link_lane.cc).
  std::shared_ptr<HttpsLane> startHTTPSName(const base::Context& ctx,
                                            const std::shared_ptr<engine::Engine>& eng,
                                            const membership::Membership* member,
                                            const std::shared_ptr<store::Store>& store);
  void followHTTPSName(const std::string& device_id, const membership::Snapshot& snap);
  std::string httpsURL() const;
  std::pair<std::string, bool> httpsFacts() const;
  std::string networkLink() const;
  std::map<std::string, std::string> httpsAliases() const;
  std::shared_ptr<httpsname::Manager> httpsManager() const;
  // The knock (knock.cc).
  base::Status knockThroughAuthority(const base::Context& ctx, std::string_view target);
  http::Handler knockDoor(const std::shared_ptr<engine::Engine>& eng);
  // The chain dial through the authority (chain_dial.cc).
  base::Result<std::shared_ptr<netio::Conn>> chainDial(const base::Context& ctx,
                                                       const std::shared_ptr<engine::Engine>& eng,
                                                       const std::string& host, int port);
  http::Handler chainDialDoor();
  // Peer dialing (peer_dial.cc).
  void syncForDial(const base::Context& ctx);
  std::string peerDiagnosis(const std::shared_ptr<engine::Engine>& eng, std::string_view host);
  std::string linkWords(std::string_view device_id) const;
  // The home UDP port (home_port_daemon.cc).
  void reclaimHomePort(const base::Context& ctx, const std::string& device_id,
                       const std::shared_ptr<engine::Engine>& eng);
  void portMoved(const base::Context& ctx, const std::string& device_id,
                 const std::shared_ptr<engine::Engine>& eng);
  void setFallbackReason(const base::Error& err);
  // The hosted store's own and overlay rungs (keeper_ladder.cc).
  void armKeeperLadder(const std::shared_ptr<hosted::HostedClient>& hc,
                       const std::shared_ptr<engine::Engine>& eng,
                       const membership::Snapshot* cached);
  // The network-path watch (path_watch.cc).
  void watchPath(base::Duration interval, std::function<std::string()> read);
  // The local-network browse, its watch and rebuilds (browse_holder.cc).
  void startLocalNetworkBrowse(const base::Context& overlay_ctx);
  base::Status rebuildBrowse(const base::Context& ctx);
  base::Result<std::shared_ptr<lansd::Browser>> browseLocalNetwork(const base::Context& ctx);
  // The LAN door and the local network (lan_door.cc).
  std::shared_ptr<lanlane::Door> openLANDoor(const std::shared_ptr<lanlane::Lane>& lane);
  std::string laneDoorRoute(std::string_view target) const;
  std::optional<std::string> localNetworkName() const;
  std::vector<std::string> lanListenEndpoints(int port) const;
  std::vector<base::Prefix> lanSubnets() const;
  std::map<std::string, std::string> laneSightings() const;
  // The LAN lane's facts of the status: its switch, its door, each peer's row.
  void laneFacts(control::NetInfo& info) const;
  // The active saved network's snapshot cache; empty without one.
  base::Result<membership::Snapshot> cachedSnapshot() const;
  void makeLinkWatches();
  void closeLinkWatches();
  void stallKick(const std::string& sentence);
  std::shared_ptr<StatusMirror> newStatusMirror();
  void closeStatusMirror();

  const Options opts_;
  const logsink::LogFunc log_;
  const std::string peer_stamp_;
  base::Clock& clock_;
  const base::WallTime born_at_;
  std::shared_ptr<upstream::Lane> queue_;  // none when QueuePort is 0

  // The daemon context: every task the daemon starts ends when it ends.
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Ends when the supervising task has ended.
  base::Context stopped_;
  base::CancelFunc mark_stopped_;
  bool supervising_ = false;  // written by Start, read by Close (same caller)
  base::TaskGroup supervisor_;
  // Unbuffered: an offer completes only when the supervising task takes it.
  std::unique_ptr<CommandQueue> commands_;

  std::shared_ptr<control::Server> control_;  // set by Start, closed by Close
  // Only the supervising task touches it (bring-up, tear-down, undo).
  std::shared_ptr<frontdoor::Server> overlay_front_door_;
  base::Duration home_port_retry_{};
  std::function<std::string()> path_read_;  // set before Start

  mutable std::mutex front_door_mu_;  // guards front_door_; held across its bind
  std::shared_ptr<frontdoor::Server> front_door_;
  base::Duration front_door_retry_{};

  // The overlay's local-network browse; its own lock, a leaf.
  const std::shared_ptr<BrowseHolder> browser_ = std::make_shared<BrowseHolder>();
  base::TaskGroup watchers_;  // the queue-lane probe, the front-door retry, the path watch
  base::TaskGroup routes_;    // the wake-ups of routedTo, short-lived

  mutable std::mutex mu_;  // the daemon lock: guards the fields below
  std::string state_{kStateUnenrolled};
  std::string device_id_;
  std::string active_slot_id_;
  std::shared_ptr<keystore::Store> ks_;
  std::string account_keeper_;
  std::shared_ptr<engine::Engine> eng_;
  std::shared_ptr<syncer::Syncer> syncer_;
  std::shared_ptr<chain::Set> chains_;
  std::shared_ptr<lanlane::Lane> lane_;
  std::shared_ptr<lanlane::Door> lan_door_;  // none without a door
  std::function<void(std::string_view)> demand_;
  std::shared_ptr<store::Store> client_;
  std::shared_ptr<membership::SharedMembership> member_;
  membership::Snapshot keeper_snapshot_;
  std::function<bool()> watch_healthy_;
  bool has_changes_ = false;  // the store sends change notifications
  base::WallTime last_dial_sync_{};
  std::optional<base::SteadyTime> last_resume_sync_;  // the last kicked pass
  base::WallTime path_moved_at_{};
  std::string role_;
  std::string network_name_;
  std::string last_plan_line_;
  ListenPortState listen_port_;
  base::Context overlay_ctx_;  // the running overlay's; background when none
  base::CancelFunc overlay_cancel_;
  base::CancelFunc port_bound_cancel_;
  uint64_t port_bound_gen_ = 0;
  PortmapStart start_portmap_;  // set before Start
  // The parts that run on top of this record (the control server, the
  // command queue, the status mirror, the LAN lane and its door, the HTTPS
  // and link lanes, the overlay front door, the chain set, the browse holder,
  // the ssh door, the link watches, the account key set, the home-port and
  // port-bound facts) add their fields beside these as they are written.
  // The HTTPS link lane, none off the authority.
  std::shared_ptr<HttpsLane> https_;
  // Keeps the HTTPS lane's follow-ups (start, publish, close) one at a time;
  // taken before mu_, held across the publish call.
  std::mutex https_follow_mu_;
  std::shared_ptr<StatusMirror> mirror_;  // made on the first document
  std::shared_ptr<SSHDoor> ssh_door_;     // made by New; its own lock
  std::once_flag account_keys_once_;      // makes account_keys_ on first use
  std::shared_ptr<accounts::AccountKeys> account_keys_;
  std::shared_ptr<LinkLane> link_;  // the link door, none without a link
  // Keeps the link door's follow-ups one at a time; taken before mu_, held
  // across starting and closing a lane.
  std::mutex link_follow_mu_;

  // Made by New when LinkAddr is set; fixed afterwards.
  std::shared_ptr<ReconnectWatch> reconnect_;
  std::shared_ptr<StallWatch> stall_;
  std::once_flag start_episode_once_;
  // The link door's disk keep over "link-keep" in the data directory: one
  // for the daemon's life, shared by every lane it starts.
  std::once_flag link_keep_once_;
  std::shared_ptr<frontdoor::DiskKeep> link_keep_;

  std::once_flag close_once_;
  base::Error close_err_;
};

}  // namespace dovand
