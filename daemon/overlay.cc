// Overlay bring-up and tear-down: the membership of the active saved
// network becomes a running engine with its syncer and doors, and goes away
// again with every door drained together.
//
// Both run on the supervising task only (or in Close after it ended). The
// engine, lanes and doors exist unpublished between the engine's start and
// the publish step; the control API and the commands see no overlay until
// then.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/text.h"
#include "chain/plan.h"
#include "chain/set.h"
#include "daemon/daemon.h"
#include "daemon/lan_door.h"
#include "daemon/link_lane.h"
#include "daemon/saved_networks.h"
#include "drain/drain.h"
#include "engine/engine.h"
#include "hosted/client.h"
#include "keystore/keystore.h"
#include "lanlane/door.h"
#include "lanlane/lane.h"
#include "lansd/advertise.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "syncer/engine_peers.h"
#include "syncer/peer_derivation.h"
#include "syncer/syncer.h"

namespace dovand {
namespace {

// The ingress ports the engine opens: the option's, and the keeper port
// when this station hosts the book keeper.
std::vector<int> WithKeeperPort(const Options& o) {
  std::vector<int> ports;
  for (int64_t p : o.IngressPorts) ports.push_back(static_cast<int>(p));
  if (o.KeeperPort > 0 &&
      std::find(ports.begin(), ports.end(), static_cast<int>(o.KeeperPort)) == ports.end())
    ports.push_back(static_cast<int>(o.KeeperPort));
  return ports;
}

}  // namespace

bool RoutableUDP(std::string_view addr_port) {
  auto ap = base::AddrPort::Parse(addr_port);
  if (!ap) return false;
  sockaddr_storage ss{};
  socklen_t len = ap->ToSockaddr(&ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

std::string Daemon::accountNetworkID() const {
  const std::string dir = slotDataDir();
  if (dir.empty()) return "";
  auto account = LoadAccount(dir);
  if (!account || !account->Hosted() || !account->group_id.empty()) return "";
  return account->network_id;
}

base::Status Daemon::startOverlay(std::shared_ptr<store::Store> store,
                                  std::shared_ptr<membership::SharedMembership> member,
                                  const membership::Snapshot* cached) {
  const std::filesystem::path slot_dir = slotDataDir();
  std::shared_ptr<keystore::Store> ks;
  {
    std::lock_guard lock(mu_);
    ks = ks_;
  }

  // 1. The team mark, from the saved account.
  auto account = LoadAccount(slot_dir);
  const bool team = account && !account->group_id.empty();
  member->Update([team](membership::Membership& m) { m.team = team; });
  const documents::Device self = member->Load()->self;

  // 2-3. The port plan and the engine's settings.
  const HomePlan plan = HomePortPlan(opts_.ListenPort, slot_dir);
  engine::Config cfg;
  cfg.DeviceID = self.device_id;
  cfg.OverlayIP = self.overlay_ip;
  cfg.ListenPort = plan.port;
  cfg.BackendPort = static_cast<int>(opts_.BackendPort);
  cfg.IngressPorts = WithKeeperPort(opts_);
  cfg.PeerStampToken = peer_stamp_;
  cfg.DeniedPeers = opts_.DeniedPeers;
  cfg.FencedPeers = opts_.FencedPeers;
  cfg.STUNServers = opts_.STUNServers;
  cfg.AnnounceEndpoint = opts_.AnnounceEndpoint;

  // 4-5. The LAN lane, with the refusal set of denied and fenced peers. Its
  // secret comes from the engine once the engine exists.
  struct EngineCell {
    std::mutex mu;  // guards eng
    std::weak_ptr<engine::Engine> eng;
  };
  auto cell = std::make_shared<EngineCell>();
  std::set<std::string, std::less<>> refused;
  for (const auto* ids : {&opts_.DeniedPeers, &opts_.FencedPeers}) {
    for (const auto& id : *ids)
      if (!id.empty()) refused.insert(id);
  }
  lanlane::Config lane_cfg;
  lane_cfg.SelfID = self.device_id;
  lane_cfg.SharedSecret = [cell](std::string_view pub) -> base::Result<std::string> {
    std::shared_ptr<engine::Engine> e;
    {
      std::lock_guard lk(cell->mu);
      e = cell->eng.lock();
    }
    if (!e) return base::Failf("the overlay is not up");
    return e->SharedSecret(pub);
  };
  if (!refused.empty())
    lane_cfg.Refuse = [refused](std::string_view id) { return refused.count(id) > 0; };
  lane_cfg.OwnBuild = opts_.Build;
  lane_cfg.Logf = log_;
  lane_cfg.Queue = queue_;
  auto lane = lanlane::Lane::New(std::move(lane_cfg));

  // 6. The engine on the home port, else a fallback port.
  auto opened = OpenEngine<engine::Engine>(
      plan.port, plan.source, [] { return FirstListenPortCandidates(kFirstPortTries); },
      [&](int port) -> base::Result<std::shared_ptr<engine::Engine>> {
        cfg.ListenPort = port;
        std::vector<engine::Option> options;
        options.push_back(engine::WithKeystore(ks));
        options.push_back(engine::WithLANDialer(lane));
        options.push_back(engine::WithTCPBufferCap(opts_.TCPBufferCap));
        options.push_back(engine::WithQueueLane(queue_));
        return engine::New(&cfg, std::move(options));
      },
      [](const engine::Engine& e) { return e.ListenPort(); }, clock_.WallNow(), log_);
  if (!opened) {
    lane->Close();
    return base::Fail(base::Wrap(opened.error(), "dovand: start the overlay"));
  }
  std::shared_ptr<engine::Engine> eng = opened->engine;
  const ListenPortState port_state = opened->state;
  {
    std::lock_guard lk(cell->mu);
    cell->eng = eng;
  }

  // 7. The LAN door (none on a client-only device, or when no port opens).
  std::shared_ptr<lanlane::Door> lan_door = openLANDoor(lane);

  // 8-9. Remember a first port; publish the port's facts.
  if (port_state.Source == kSourceFirst) {
    if (auto st = RememberListenPort(slot_dir, port_state.Home); !st)
      logf(fmt::format("dovand: could not remember UDP port {}: {}", port_state.Home, st.error()));
  }
  {
    std::lock_guard lock(mu_);
    listen_port_ = port_state;
  }

  // 10. The overlay front door.
  if (opts_.FrontDoorPort != 0) {
    if (auto st = startOverlayFrontDoor(eng); !st)
      logf(fmt::format(
          "front door on the overlay: {}; members will not reach this station's Wendles through "
          "it",
          st.error()));
  }

  // 11. The chain set: stations this member holds no tunnel to, reached
  // through the authority's overlay front door. The LAN lane, once it
  // exists, is tried first.
  chain::Config chain_cfg;
  chain_cfg.Dial = [weak = std::weak_ptr<engine::Engine>(eng), lane](
                       const base::Context& ctx, const base::AddrPort& addr,
                       std::string_view authority) -> base::Result<std::shared_ptr<netio::Conn>> {
    if (auto c = lane->DialTarget(ctx, authority, lanlane::kTargetFrontDoor)) return c;
    auto e = weak.lock();
    if (!e) return base::Failf("the overlay is not up");
    auto c = e->Net()->Dial(ctx, addr);
    if (!c) return base::Fail(c.error());
    return lane->Wrap(authority, std::shared_ptr<netio::Conn>(*c));
  };
  chain_cfg.Logf = log_;
  auto chains = std::make_shared<chain::Set>(std::move(chain_cfg));

  // 12. The overlay context.
  auto [overlay_ctx, overlay_cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    overlay_ctx_ = overlay_ctx;
    overlay_cancel_ = overlay_cancel;
  }

  // 13-15. The local-network browse and its watch, and the account-key
  // upkeep while the network belongs to an account.
  startLocalNetworkBrowse(overlay_ctx);
  startAccountKeyUpkeep(overlay_ctx);

  // 16. Relay sessions, when the store offers them (the hosted client).
  auto relay_store = std::dynamic_pointer_cast<hosted::HostedClient>(store);
  if (relay_store) {
    relay_store->SetSelfDeviceID(self.device_id);
    std::weak_ptr<hosted::HostedClient> weak_store = relay_store;
    const std::string self_id = self.device_id;
    eng->SetRelayDialer([weak_store, self_id](const base::Context& ctx, std::string_view peer)
                            -> base::Result<std::shared_ptr<bindstack::RelaySession>> {
      auto st = weak_store.lock();
      if (!st) return base::Failf("the overlay is not up");
      return st->DialRelay(ctx, self_id, peer);
    });
    std::weak_ptr<engine::Engine> weak_eng = eng;
    auto log = log_;
    relay_store->SetRelayConnectHandler([weak_eng, log](const std::string& peer) {
      auto e = weak_eng.lock();
      if (!e) return;
      if (auto st = e->EngageRelay(peer); !st)
        log(fmt::format("a relay session opened by {} could not be answered: {}", peer,
                        st.error()));
    });
  }

  // 17. The change watch, when the store offers one: its notices wake the
  // poll.
  std::function<bool()> watch_healthy;
  bool has_changes = false;
  if (auto watcher = std::dynamic_pointer_cast<store::ChangeWatcher>(store)) {
    auto changed = std::make_shared<base::Notifier>();
    watch_healthy = [weak = std::weak_ptr<store::Store>(store)] {
      auto st = weak.lock();
      auto* w = dynamic_cast<store::ChangeWatcher*>(st.get());
      return w && w->WatchHealthy();
    };
    has_changes = true;
    (void)startWatcher("change-watch", [watcher, overlay_ctx, changed] {
      watcher->WatchChanges(overlay_ctx, changed);
    });
    (void)startWatcher("change-wake", [this, overlay_ctx, changed] {
      while (changed->Wait(overlay_ctx)) notifyChange();
    });
  }

  // 18. The keeper ladder of the hosted store.
  if (relay_store) armKeeperLadder(relay_store, eng, cached);

  // 19. The syncer.
  syncer::SyncerConfig scfg;
  scfg.admission_vault_dir = opts_.AdmissionVaultDir;
  scfg.logf = log_;
  scfg.account_network_id = accountNetworkID();
  scfg.account_keys = accountKeys();
  scfg.idle_interval = opts_.IdleInterval;
  scfg.active_interval = opts_.ActiveInterval;
  scfg.heartbeat_interval = opts_.HeartbeatInterval;
  scfg.watched_interval = opts_.WatchedInterval;
  scfg.backend_port = static_cast<int>(opts_.BackendPort);
  scfg.client_only = opts_.ClientOnly;
  scfg.front_door_port = static_cast<int>(opts_.FrontDoorPort);
  scfg.keeper_port = static_cast<int>(opts_.KeeperPort);
  scfg.keeper_url = opts_.KeeperURL;
  scfg.ingress_ports = WithKeeperPort(opts_);
  scfg.lan_door_port = lan_door ? lan_door->Port() : 0;
  scfg.on_peers = [self_weak = weak_from_this(), lane](const std::vector<engine::Peer>& peers) {
    auto d = self_weak.lock();
    if (!d) return;
    lane->SetPeers(LanePeers(peers, d->laneSightings(), d->lanSubnets()));
  };
  scfg.listen_endpoints = [self_weak = weak_from_this(),
                           weak = std::weak_ptr<engine::Engine>(eng)]() {
    auto d = self_weak.lock();
    auto e = weak.lock();
    if (!d || !e) return std::vector<std::string>{};
    return d->lanListenEndpoints(e->ListenPort());
  };
  scfg.daemon_build = opts_.Build;
  scfg.discover_observed = [weak = std::weak_ptr<engine::Engine>(eng), log = log_](
                               const base::Context& ctx) -> base::Result<std::vector<std::string>> {
    auto e = weak.lock();
    if (!e) return base::Failf("the overlay is not up");
    auto [limited, cancel] = base::WithTimeout(ctx, kObservedEndpointTimeout);
    const auto started = std::chrono::steady_clock::now();
    auto found = e->DiscoverEndpoints(limited);
    cancel();
    const auto took = std::chrono::steady_clock::now() - started;
    if (took >= kSlowDiscovery) {
      log(fmt::format("discovery: {} ms — {}",
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                      found.account));
    }
    if (found.err) return base::Fail(found.err);
    return found.endpoints;
  };
  scfg.routable = [](std::string_view addr) { return RoutableUDP(addr); };
  scfg.discover_lan = [holder = browser_] { return holder->sightings(); };
  scfg.clock = &clock_;
  // The knock goes through the authority's overlay front door.
  scfg.knock = [self_weak = weak_from_this()](const base::Context& ctx,
                                              std::string_view target) -> base::Status {
    auto d = self_weak.lock();
    if (!d) return base::Failf("no engine to knock through");
    return d->knockThroughAuthority(ctx, target);
  };
  auto self_weak = weak_from_this();
  scfg.on_membership = [self_weak](const membership::Snapshot& snap) {
    if (auto d = self_weak.lock()) d->reconcileChain(snap);
  };
  auto sync =
      syncer::NewSyncer(store, std::make_shared<syncer::EnginePeers>(eng), member, slot_dir, scfg);

  // 20. Seed from the cache.
  if (cached) {
    auto skipped = seedFromCache(*sync, self.device_id, *cached);
    if (!skipped) {
      // Undo what was built, in order; the relay hooks go too, so a later
      // relay-connect notice never reaches a dead overlay.
      if (relay_store) relay_store->SetRelayConnectHandler(nullptr);
      overlay_cancel();
      {
        std::lock_guard lock(mu_);
        overlay_cancel_ = nullptr;
        overlay_ctx_ = base::Context();
        listen_port_ = {};
      }
      browser_->set(nullptr);
      (void)drain::Close({chains, lan_door});
      lane->Close();
      closeOverlayFrontDoor();
      sync->Close();
      (void)eng->Close();
      return base::Fail(skipped.error());
    }
    if (*skipped > 0)
      logf(fmt::format("{} device(s) in the cached membership could not be configured", *skipped));
  }

  // 21. The HTTPS link lane, then the link door.
  auto https = startHTTPSName(overlay_ctx, eng, member->Load().get(), store);
  std::shared_ptr<LinkLane> link = startLinkDoor(overlay_ctx, member);

  // 22. Publish.
  eng->SetDemandHook([weak = std::weak_ptr<syncer::Syncer>(sync)](const std::string& id) {
    if (auto s = weak.lock()) s->Demand(id);
  });
  {
    std::lock_guard lock(mu_);
    eng_ = eng;
    syncer_ = sync;
    chains_ = chains;
    lane_ = lane;
    lan_door_ = lan_door;
    link_ = link;
    https_ = https;
    demand_ = [weak = std::weak_ptr<engine::Engine>(eng)](std::string_view id) {
      if (auto e = weak.lock()) e->Demand(std::string(id));
    };
    member_ = member;
    client_ = store;
    watch_healthy_ = watch_healthy;
    has_changes_ = has_changes;
    role_ = self.role;
    network_name_ = self.name;
  }

  // 23. The ssh door joins here with its part.

  // 24. The chain plan from the cache, so chain rows exist before the
  // first poll.
  if (cached) reconcileChain(*cached);

  // 25. Port-bound work.
  startPortBound(overlay_ctx, self.device_id, eng);

  // 26. The home port's reclaim while on a fallback.
  if (port_state.Source == kSourceFallback) {
    auto id = self.device_id;
    if (auto st = startWatcher(
            "home-port", [this, overlay_ctx, id, eng] { reclaimHomePort(overlay_ctx, id, eng); });
        !st)
      logf(fmt::format("dovand: the home UDP port will not be reclaimed: {}", st.error()));
  }
  return base::Ok();
}

base::Result<int> Daemon::seedFromCache(syncer::Syncer& s, const std::string& self_id,
                                        const membership::Snapshot& cached) {
  s.SeedMembership(cached);
  syncer::PeerPlan plan =
      syncer::SnapshotPeers(cached, self_id, browser_->sightings(), false, RoutableUDP);
  auto configured = s.Configure(plan.peers, syncer::DeviceNames(cached.devices),
                                syncer::DeviceReceipts(cached.devices), cached.fetched_at);
  if (!configured)
    return base::Fail(
        base::Wrap(configured.error(), "dovand: configure the overlay from the cached membership"));
  return plan.skipped;
}

void Daemon::startPortBound(const base::Context& ctx, const std::string& device_id,
                            const std::shared_ptr<engine::Engine>& eng) {
  auto [bound_ctx, cancel] = base::WithCancel(ctx);
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (port_bound_cancel_) port_bound_cancel_();
    port_bound_cancel_ = cancel;
    gen = ++port_bound_gen_;
  }
  // This device answers on the local network for the port it holds now.
  if (auto st = lansd::AdvertiseOn(bound_ctx, lansd::Instance{device_id, eng->ListenPort()},
                                   opts_.LocalNetwork, watchers_);
      !st)
    logf(fmt::format("this device will not be found on the local network: {}", st.error()));
  // The router's port mapping (unless -no-portmap), under the same
  // generation.
  startPortmap(bound_ctx, gen, eng);
}

void Daemon::stopOverlay() {
  auto [deadline, release] = drain::Deadline(clock_);
  stopOverlayWith(deadline, {});
  release();
}

void Daemon::stopOverlayWith(const base::Context& ctx, drain::Doors also) {
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<syncer::Syncer> sync;
  std::shared_ptr<chain::Set> chains;
  std::shared_ptr<lanlane::Lane> lane;
  std::shared_ptr<lanlane::Door> lan_door;
  std::shared_ptr<LinkLane> link;
  std::shared_ptr<HttpsLane> https;
  {
    std::lock_guard lock(mu_);
    https = https_;
    eng = eng_;
    sync = syncer_;
    chains = chains_;
    lane = lane_;
    lan_door = lan_door_;
    link = link_;
  }
  drain::Doors doors = std::move(also);
  if (chains) doors.push_back(chains);
  if (lan_door) doors.push_back(lan_door);
  // The link door's door, then the HTTPS link lane's.
  if (link) {
    if (auto door = link->door()) doors.push_back(door);
  }
  if (https) {
    if (auto door = https->door()) doors.push_back(door);
  }
  if (overlay_front_door_) doors.push_back(overlay_front_door_);
  if (eng) doors.push_back(eng);
  if (auto st = drain::Stop(ctx, doors); !st) logf(fmt::format("stop the doors: {}", st.error()));
  if (lane) lane->Close();

  {
    std::lock_guard lock(mu_);
    eng_.reset();
    syncer_.reset();
    chains_.reset();
    lane_.reset();
    lan_door_.reset();
    // A lane a follow-up opened since the read above is closed too.
    if (link_) link = std::move(link_);
    https_.reset();
    demand_ = nullptr;
    member_.reset();
    client_.reset();
    watch_healthy_ = nullptr;
    has_changes_ = false;
    role_.clear();
    network_name_.clear();
  }
  commands_->ClearChange();
  if (link) link->close();
  if (https) https->close();
  closeOverlayFrontDoor();

  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(overlay_cancel_);
    overlay_cancel_ = nullptr;
    overlay_ctx_ = base::Context();
    port_bound_cancel_ = nullptr;
  }
  if (cancel) cancel();
  browser_->set(nullptr);
  if (sync) sync->Close();
  if (!eng) return;
  if (control_) control_->CloseDials();
  if (auto st = eng->Close(); !st) logf(fmt::format("close the overlay: {}", st.error()));
}

void Daemon::reconcileChain(const membership::Snapshot& snap) {
  std::string device_id;
  std::shared_ptr<chain::Set> chains;
  std::shared_ptr<lanlane::Lane> lane;
  {
    std::lock_guard lock(mu_);
    device_id = device_id_;
    chains = chains_;
    lane = lane_;
    keeper_snapshot_ = snap;
  }
  if (device_id.empty()) return;
  if (lane) lane->SetEnabled(snap.network.LANLaneEnabled());
  publishNetworkName(device_id, snap);
  followHTTPSName(device_id, snap);
  followLinkDoor(device_id, snap);
  if (!chains) return;
  const std::string serving = servingDevice();
  chain::Plan plan = chain::PlanFrom(device_id, snap).WithServingTarget(device_id, serving, snap);
  notePlan(plan, serving);
  if (auto st = chains->Reconcile(plan); !st) logf(fmt::format("chain: {}", st.error()));
}

void Daemon::notePlan(const chain::Plan& plan, const std::string& serving) {
  std::vector<std::string> targets;
  for (const auto& t : plan.Targets) targets.push_back(fmt::format("{} ({})", t.Name, t.DeviceID));
  const std::string door =
      plan.AuthorityAddr.IsValid() ? plan.AuthorityAddr.String() : std::string("no authority door");
  std::string line =
      fmt::format("chain: plan through {} ({}): targets [{}], serving {}", plan.AuthorityID, door,
                  base::Join(targets, " "), base::Quote(serving));
  {
    std::lock_guard lock(mu_);
    if (line == last_plan_line_) return;
    last_plan_line_ = line;
  }
  logf(line);
}

}  // namespace dovand
