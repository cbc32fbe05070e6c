// The link door's lane (serve, the certificate fetch, the serving watch)
// and the daemon's side of it: starting and following the lane with the
// membership, its facts, and the hooks it reads the daemon through.
#include "daemon/link_door.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/text.h"
#include "chain/plan.h"
#include "daemon/daemon.h"
#include "daemon/link_watches.h"
#include "daemon/saved_networks.h"
#include "drain/drain.h"
#include "engine/engine.h"
#include "httpsname/holder.h"
#include "httpsname/material.h"
#include "httpsname/names.h"
#include "netio/kernel.h"
#include "netstack/conn.h"
#include "netstack/interface.h"

namespace dovand {

std::string LinkListenAddr(std::string_view option, std::string_view link) {
  if (auto hp = base::SplitHostPort(option); hp && !hp->second.empty()) return std::string(option);
  const std::string loopback = httpsname::LoopbackAddr(link);
  if (loopback.empty()) return "";
  auto lp = base::SplitHostPort(loopback);
  if (!lp) return "";
  return base::JoinHostPort(option.empty() ? std::string_view("127.0.0.1") : option, lp->second);
}

// Returns once the three tasks are started, not once the door listens: a port that cannot be bound
// shows up in facts() and the log, not in this result. The lane's context is a child of parent, so
// ending parent ends the lane's waits as well.
base::Result<std::shared_ptr<LinkLane>> LinkLane::Start(const base::Context& parent,
                                                        std::string link, std::string listen_addr,
                                                        std::shared_ptr<httpsname::Holder> holder,
                                                        LinkLaneHooks hooks) {
  std::shared_ptr<LinkLane> lane(new LinkLane());
  lane->hooks_ = std::move(hooks);
  lane->clock_ = lane->hooks_.clock ? lane->hooks_.clock : &base::SystemClock();
  std::tie(lane->ctx_, lane->cancel_) = base::WithCancel(parent);
  // The name must be taken from link before the next line moves it away.
  lane->name_ = LinkHost(link);
  lane->link_ = std::move(link);
  lane->holder_ = std::move(holder);
  // The first link door of the process opens the "start" episode.
  if (lane->hooks_.started) lane->hooks_.started();
  // The tasks get a plain pointer on purpose of lifetime: a shared one would let the lane's own
  // tasks keep it alive, and the destructor would not run. The pointer stays good because close()
  // waits for the tasks before the lane goes.
  LinkLane* l = lane.get();
  for (auto& [name, fn] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"link serve", [l, listen_addr] { l->serve(listen_addr); }},
           {"link fetch", [l] { l->fetchLoop(); }},
           {"link serving", [l] { l->followServing(); }}}) {
    if (auto st = lane->tasks_.Go(name, std::move(fn)); !st) {
      // Tasks started earlier in the loop are already running; close() cancels and waits for them
      // before the lane is dropped.
      lane->close();
      return base::Fail(st.error());
    }
  }
  return lane;
}

LinkLane::~LinkLane() { close(); }

void LinkLane::log(std::string_view line) const {
  if (hooks_.logf) hooks_.logf(line);
}

// The certificate of a manager on this device goes before the one fetched from the authority.
// Nothing is cached, so each call sees the newest one. It keeps off mu_, which facts() holds while
// calling it.
std::shared_ptr<const netio::TLSCertificate> LinkLane::certificate() const {
  if (hooks_.manager_certificate) {
    if (auto cert = hooks_.manager_certificate()) return cert;
  }
  return holder_->Certificate();
}

std::string LinkLane::servingID() const {
  std::lock_guard lock(mu_);
  return serving_;
}

std::string LinkLane::noRoad() const { return NoRoadText(servingID()); }

// Chooses the one peer the door forwards to, from rows and a serving id read anew on each call, so
// a changed road counts from the next call without reopening the door.
std::pair<frontdoor::Peer, bool> LinkLane::linkPeer() {
  const std::string serving = servingID();
  const std::vector<frontdoor::Peer> rows =
      hooks_.rows ? hooks_.rows() : std::vector<frontdoor::Peer>{};
  const auto [road, found] = ServingRoad(rows, serving);
  noteRoad(RoadSentence(road, found, serving, rows));
  return {road, found};
}

// Logs a road only when its sentence differs from the last one; linkPeer comes here on each call
// and would otherwise repeat the same line.
void LinkLane::noteRoad(const std::string& sentence) {
  {
    std::lock_guard lock(mu_);
    if (sentence == last_road_) return;
    last_road_ = sentence;
  }
  log("link door: " + sentence);
}

void LinkLane::setReason(std::string reason) {
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
}

void LinkLane::setUnserved(std::string why) {
  std::lock_guard lock(mu_);
  unserved_ = std::move(why);
}

// A changed address wakes fetchLoop, so a fetch that failed for want of the authority is tried
// again without waiting out its pause. An invalid address is stored but wakes nobody, since fetch
// would refuse it.
void LinkLane::setAuthority(const base::AddrPort& addr) {
  {
    std::lock_guard lock(mu_);
    if (addr == authority_) return;
    authority_ = addr;
  }
  if (addr.IsValid()) nudged_.Notify();
}

// A bound listener alone does not count as serving: without a certificate the answer is a reason.
// A failure to listen or serve goes before a failed fetch, because no certificate would help
// there.
LinkLane::Facts LinkLane::facts() const {
  std::lock_guard lock(mu_);
  if (server_ && certificate()) return {addr_, true, ""};
  if (!unserved_.empty()) return {"", false, unserved_};
  return {"", false, reason_};
}

std::shared_ptr<drain::Door> LinkLane::door() const {
  std::lock_guard lock(mu_);
  return server_;
}

// Binds the address, puts TLS and the front door on it, then holds its task until the lane ends. A
// failure ends only this task, with its reason kept for facts(); the other two go on.
void LinkLane::serve(std::string listen_addr) {
  auto l = netio::Listen("tcp", listen_addr);
  if (!l) {
    const std::string why = fmt::format("cannot listen on {}: {}", listen_addr, l.error());
    setUnserved(why);
    log("link door: " + why);
    return;
  }
  // The lane owns the server and the server owns these callbacks, so a shared pointer in them
  // would be a cycle that keeps both alive. When the lane is gone they answer with no certificate,
  // no peer and the general text.
  std::weak_ptr<LinkLane> weak = weak_from_this();
  auto tls = netio::ListenTLS(*l, httpsname::TLSConfigFor([weak] {
    auto lane = weak.lock();
    return lane ? lane->certificate() : nullptr;
  }));
  frontdoor::Config cfg;
  cfg.Only = [weak]() -> std::pair<frontdoor::Peer, bool> {
    auto lane = weak.lock();
    return lane ? lane->linkPeer() : std::pair<frontdoor::Peer, bool>{};
  };
  cfg.Dial = hooks_.dial;
  cfg.NoRoad = [weak] {
    auto lane = weak.lock();
    return lane ? lane->noRoad() : NoRoadText("");
  };
  cfg.SameSiteOnly = true;
  cfg.WaitPage = true;
  // A hold of zero or less means the default, not a door that does not hold.
  cfg.HoldFor = hooks_.hold > base::Duration::zero() ? hooks_.hold : kLinkHold;
  // A device without a station of its own must not count the chain
  // through the authority as a road a held call can take.
  if (hooks_.client_only)
    cfg.HoldUsable = [](const frontdoor::Peer& road) { return road.Through.empty(); };
  cfg.HoldWatch = hooks_.hold_watch;
  cfg.Observe = hooks_.observe;
  cfg.Keep = hooks_.keep;
  cfg.Logf = hooks_.logf;
  cfg.Clock = clock_;
  // The address is read back from the bound listener, so a requested port of 0 shows as the real
  // one.
  auto port = base::AddrPort::Parse((*l)->LocalAddr().text);
  const std::string addr = (*l)->LocalAddr().text;
  auto server = frontdoor::ServeListener(tls, port ? port->port() : 0, std::move(cfg));
  if (!server) {
    (void)(*l)->Close();
    setUnserved(fmt::format("serve: {}", server.error()));
    log(fmt::format("link door: serve: {}", server.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Both are set under one lock, so facts() cannot pair a server with an empty address.
    server_ = *server;
    addr_ = addr;
  }
  log(fmt::format("link door: {} answers on {}", httpsname::URL(name_), addr));
  // The server is not closed here: close() does that after this task has ended.
  ctx_.Wait();
}

// The first pass tries at once, before any wait. A device that runs the manager does not fetch, as
// its certificate comes through the manager hook; this is asked again each round, so the role may
// change while the lane runs.
void LinkLane::fetchLoop() {
  for (;;) {
    base::Duration wait = kLinkFetchTick;
    const bool own_manager = hooks_.runs_manager && hooks_.runs_manager();
    if (!own_manager && holder_->Stale(clock_->WallNow())) {
      if (auto st = fetch(); !st) {
        setReason(fmt::format("{}{}", kLinkFetchFailedReason, st.error()));
        wait = kLinkFetchRetry;
      }
    }
    (void)nudged_.WaitFor(ctx_, wait, *clock_);
    // A nudge, the timeout and a cancelled context all end the wait above; only the last ends the
    // loop.
    if (ctx_.Done()) return;
  }
}

// Each early return is a reason that fetchLoop puts into the status. The address is copied out
// first so that mu_ is not held during the network exchange.
base::Status LinkLane::fetch() {
  base::AddrPort authority;
  {
    std::lock_guard lock(mu_);
    authority = authority_;
  }
  http::DialFunc dial = hooks_.overlay_dial ? hooks_.overlay_dial() : nullptr;
  if (!dial) return base::Failf("no overlay");
  if (!authority.IsValid()) return base::Failf("the authority's front door is not known yet");
  auto material = FetchLinkMaterial(ctx_, dial, authority);
  if (!material) return base::Fail(material.error());
  if (auto st = holder_->Adopt(*material); !st) return st;
  log(fmt::format(
      "link door: the network's certificate for {} adopted from the authority (expires {})", name_,
      base::FormatRFC3339(holder_->NotAfter())));
  return base::Ok();
}

// None means the question could not be put or got no answer, which followServing keeps apart from
// an answer that names no station.
std::optional<std::string> LinkLane::askServing(http::Client& client) {
  auto authority = hooks_.authority_id ? hooks_.authority_id() : std::nullopt;
  if (!authority) return std::nullopt;
  const auto rows = hooks_.rows ? hooks_.rows() : std::vector<frontdoor::Peer>{};
  return AskServingOf(ctx_, client, rows, *authority,
                      hooks_.wire_names ? *hooks_.wire_names : ProcessWireNames());
}

// Polls for the serving station. No answer keeps the last known id, so an unreachable authority
// does not take the road away. An empty answer after "a" does replace it: that counts as a change,
// and the next wait is kServingRetry because no station is known.
void LinkLane::followServing() {
  http::Client client = ServingClient(clock_);
  for (;;) {
    auto got = askServing(client);
    bool changed = false;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      if (got && *got != serving_) {
        serving_ = *got;
        changed = true;
      }
      known = !serving_.empty();
    }
    if (changed) {
      log(fmt::format("link door: the network's serving station is {}", base::Quote(*got)));
      // serving_ is stored before this runs, so a rebuild that reads servingID() sees the new
      // station.
      if (hooks_.rechain) hooks_.rechain();
    }
    if (!base::Sleep(ctx_, known ? kServingPoll : kServingRetry, *clock_)) return;
  }
}

// Cancels, waits for the tasks, then drains the server, once however often it is called. It must
// not run on one of the lane's own tasks, which would then wait for itself.
void LinkLane::close() {
  std::call_once(close_once_, [this] {
    if (cancel_) cancel_();
    // The tasks end first, so a server that serve makes late is taken too.
    tasks_.Wait();
    std::shared_ptr<frontdoor::Server> server;
    {
      std::lock_guard lock(mu_);
      // The server is taken out under the lock and drained without it, because calls still in
      // flight may ask linkPeer or noRoad, and both take mu_.
      server = std::move(server_);
      server_.reset();
    }
    if (!server) return;
    if (auto st = drain::Close({server}); !st) log(fmt::format("link door: close: {}", st.error()));
  });
}

// ---- the daemon's side ----

std::shared_ptr<engine::Engine> Daemon::currentOverlayEngine() const {
  std::lock_guard lock(mu_);
  return eng_;
}

// Built on first use and kept by the daemon, so a lane reopened for a changed link goes on with
// the same store.
std::shared_ptr<frontdoor::DiskKeep> Daemon::linkKeep() {
  std::call_once(link_keep_once_, [this] {
    link_keep_ =
        frontdoor::NewKeep(std::filesystem::path(opts_.DataDir) / kLinkKeepDir, kLinkKeepBudget);
  });
  return link_keep_;
}

// Builds the hooks and starts a lane, but leaves link_ to followLinkDoor. Null covers both a door
// that is not wanted (no membership, listen option, host name or slot directory) and one that
// failed, which is logged. The hooks that reach the daemon hold it weakly and give an empty answer
// once it is gone.
std::shared_ptr<LinkLane> Daemon::startLinkDoor(
    const base::Context& ctx, const std::shared_ptr<membership::SharedMembership>& member) {
  if (!member || opts_.LinkAddr.empty()) return nullptr;
  const std::string link = member->Load()->network.link;
  const std::string name = LinkHost(link);
  if (name.empty()) return nullptr;
  const std::string slot_dir = slotDataDir();
  if (slot_dir.empty()) return nullptr;
  auto holder = httpsname::NewHolder(std::filesystem::path(slot_dir) / kHTTPSNameDir, name);
  if (!holder) {
    logf(fmt::format("link door: {}", holder.error()));
    return nullptr;
  }
  std::weak_ptr<Daemon> self = weak_from_this();
  LinkLaneHooks hooks;
  hooks.rows = [self] {
    auto d = self.lock();
    return d ? d->frontDoorPeers() : std::vector<frontdoor::Peer>{};
  };
  hooks.dial = loopbackDialer();
  // Each fetch asks for a dialer anew and so gets the engine of that moment; no engine gives a
  // null dialer, which fetch reports as "no overlay". The dialer holds the engine weakly, so it
  // does not keep a replaced one alive.
  hooks.overlay_dial = [self]() -> http::DialFunc {
    auto d = self.lock();
    auto eng = d ? d->currentOverlayEngine() : nullptr;
    if (!eng) return nullptr;
    std::weak_ptr<engine::Engine> weak_eng = eng;
    return [weak_eng](const base::Context& c, std::string_view,
                      std::string_view addr) -> base::Result<std::shared_ptr<netio::Conn>> {
      auto e = weak_eng.lock();
      if (!e) return base::Failf("no overlay");
      auto to = base::AddrPort::Parse(addr);
      if (!to) return base::Fail(to.error());
      auto conn = e->Net()->Dial(c, *to);
      if (!conn) return base::Fail(conn.error());
      return std::shared_ptr<netio::Conn>(std::move(*conn));
    };
  };
  hooks.runs_manager = [self] {
    auto d = self.lock();
    return d && d->runsHTTPSManager();
  };
  hooks.manager_certificate = [self]() -> std::shared_ptr<const netio::TLSCertificate> {
    auto d = self.lock();
    return d ? d->httpsCertificate() : nullptr;
  };
  hooks.authority_id = [self]() -> std::optional<std::string> {
    auto d = self.lock();
    if (!d) return std::nullopt;
    std::shared_ptr<membership::SharedMembership> m;
    {
      // mu_ covers only the copy of the pointer; the membership is loaded after it is released.
      std::lock_guard lock(d->mu_);
      m = d->member_;
    }
    if (!m) return std::nullopt;
    return m->Load()->network.authority_device;
  };
  // The rebuild runs on a task of its own: it may reopen this very lane,
  // whose close waits for the serving watch.
  hooks.rechain = [self] {
    auto d = self.lock();
    if (!d) return;
    if (auto st = d->routes_.Go("rechain",
                                [self] {
                                  if (auto dd = self.lock()) dd->rechainForServing();
                                });
        !st)
      d->logf(fmt::format("link door: {}", st.error()));
  };
  // A device without a backend port has no station of its own either, so it falls under the same
  // hold rule as a client-only one.
  hooks.client_only = opts_.ClientOnly || opts_.BackendPort <= 0;
  hooks.hold_watch = HoldWatchFor(
      [self] {
        auto d = self.lock();
        return d ? d->servingDevice() : std::string();
      },
      [self](std::string_view id) {
        auto d = self.lock();
        return d ? d->hopFacts(std::string(id)) : std::string();
      },
      RoadOf, log_, clock_);
  hooks.observe = [self](const frontdoor::CallEnd& e) {
    if (auto d = self.lock()) d->observeLinkCall(e);
  };
  hooks.keep = linkKeep();
  hooks.started = [self] {
    if (auto d = self.lock()) d->beginStartEpisode();
  };
  hooks.logf = log_;
  hooks.clock = &clock_;
  auto lane =
      LinkLane::Start(ctx, link, LinkListenAddr(opts_.LinkAddr, link), *holder, std::move(hooks));
  if (!lane) {
    logf(fmt::format("link door: {}", lane.error()));
    return nullptr;
  }
  return *lane;
}

// Brings the lane in line with the membership, and may be called for each snapshot: a lane whose
// link changed is closed, a missing one is started, and the authority's address is passed on.
// Without a membership or a link in it, a lane that is open stays open.
void Daemon::followLinkDoor(const std::string& device_id, const membership::Snapshot& snap) {
  // The syncer's thread and the serving watch's rechain both come here;
  // one at a time, so a changed link is not reopened twice.
  std::lock_guard follow(link_follow_mu_);
  base::Context overlay_ctx;
  std::shared_ptr<membership::SharedMembership> member;
  std::shared_ptr<LinkLane> lane;
  bool overlay = false;
  {
    std::lock_guard lock(mu_);
    overlay_ctx = overlay_ctx_;
    overlay = static_cast<bool>(overlay_cancel_);
    member = member_;
    lane = link_;
  }
  const std::string link = member ? member->Load()->network.link : "";
  if (lane && !link.empty() && link != lane->link()) {
    logf(fmt::format("link door: the network's link changed ({} -> {}); reopening", lane->link(),
                     link));
    {
      std::lock_guard lock(mu_);
      // mu_ was released since the lane was read, so link_ is cleared only if it still holds that
      // lane.
      if (link_ == lane) link_.reset();
    }
    // Must run without mu_: close waits for the serving watch, whose authority_id hook takes mu_,
    // and the two would wait for each other.
    lane->close();
    lane.reset();
  }
  if (!lane) {
    // The lane runs under the overlay's context, so without an overlay there is nothing to start
    // it on.
    if (!member || !overlay) return;
    lane = startLinkDoor(overlay_ctx, member);
    if (!lane) return;
    // The start ran without mu_, so its premises are tested again: the same membership, and no
    // other lane in link_.
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      // The overlay may have gone down meanwhile: then nobody would close
      // this lane's door.
      kept = overlay_cancel_ && member_ == member && !link_;
      if (kept) link_ = lane;
    }
    if (!kept) {
      lane->close();
      return;
    }
  }
  // Also reached for a lane that was already open; setAuthority drops an address that has not
  // changed.
  lane->setAuthority(chain::PlanFrom(device_id, snap).AuthorityAddr);
}

// Copies the pointer and asks the lane with mu_ released, since the lane's certificate hook calls
// back into the daemon.
LinkLane::Facts Daemon::linkFacts() const {
  std::shared_ptr<LinkLane> lane;
  {
    std::lock_guard lock(mu_);
    lane = link_;
  }
  return lane ? lane->facts() : LinkLane::Facts{};
}

// Empty both when there is no lane and when the lane has not yet learned the station.
std::string Daemon::servingDevice() const {
  std::shared_ptr<LinkLane> lane;
  {
    std::lock_guard lock(mu_);
    lane = link_;
  }
  return lane ? lane->servingID() : std::string();
}

// Rebuilds the chain from the last kept snapshot, since a new serving station comes without new
// membership data. Before the device has an id, or while the snapshot lists no devices, it does
// nothing.
void Daemon::rechainForServing() {
  membership::Snapshot snap;
  {
    std::lock_guard lock(mu_);
    if (device_id_.empty()) return;
    snap = keeper_snapshot_;
  }
  if (snap.devices.empty()) return;
  // Called with mu_ released: the rebuild can come to followLinkDoor, which takes it.
  reconcileChain(snap);
}

// The answering side of the certificate fetch. The engine names the device behind an overlay
// address, and the daemon says whether it runs the manager and gives the material. Both are held
// weakly, so the handler can outlive them: it then sees no device, no manager and no material.
http::Handler Daemon::linkMaterialDoor(const std::shared_ptr<engine::Engine>& eng) {
  std::weak_ptr<engine::Engine> weak_eng = eng;
  std::weak_ptr<Daemon> self = weak_from_this();
  LinkMaterialSource source;
  source.device_at = [weak_eng](const base::IPAddr& ip) {
    auto e = weak_eng.lock();
    return e ? e->DeviceAt(ip) : std::string();
  };
  source.runs_manager = [self] {
    auto d = self.lock();
    return d && d->runsHTTPSManager();
  };
  source.material = [self]() -> std::optional<httpsname::Material> {
    auto d = self.lock();
    return d ? d->httpsMaterial() : std::nullopt;
  };
  return LinkMaterialHandler(std::move(source));
}

}  // namespace dovand
