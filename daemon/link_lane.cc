// The HTTPS link lane: publishing the link, the certificate manager, the
// TLS door on the overlay, and its close.
#include "daemon/link_lane.h"

#include <fmt/format.h>

#include "accounts/errors.h"
#include "accounts/link.h"
#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/link_door.h"
#include "frontdoor/labels.h"
#include "hosted/client.h"
#include "httpsname/names.h"
#include "netio/tls.h"

namespace dovand {

namespace {

// The hosted control plane as the manager's DNS lane.
class HostedDNS : public httpsname::DNS {
 public:
  explicit HostedDNS(std::shared_ptr<hosted::HostedClient> c) : c_(std::move(c)) {}
  base::Status DeleteACMEChallenge(const base::Context& ctx) override {
    return accounts::DeleteACMEChallenge(ctx, *c_);
  }
  base::Result<std::string> PutACMEChallenge(const base::Context& ctx,
                                             std::string_view value) override {
    return accounts::PutACMEChallenge(ctx, *c_, value);
  }

 private:
  std::shared_ptr<hosted::HostedClient> c_;
};

// Runs the TLS handshake of each accepted connection within
// kHTTPSHandshakeTimeout, so the door sees TLS connections (with their
// agreed protocol); a failed handshake is dropped and the next one taken.
class TLSAcceptor final : public netio::Listener {
 public:
  TLSAcceptor(std::shared_ptr<netio::Listener> inner, netio::TLSServerConfig cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override {
    // Only an error from the listener beneath ends this loop, and the caller gets it unchanged. A
    // failed handshake goes round again, so one bad client does not look like a broken listener to
    // the front door.
    for (;;) {
      auto c = inner_->Accept();
      if (!c) return c;
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kHTTPSHandshakeTimeout);
      auto t = netio::TLSServer(ctx, *c, cfg_);
      cancel();
      if (t) return std::shared_ptr<netio::Conn>(*t);
    }
  }
  base::Status Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::shared_ptr<netio::Listener> inner_;
  netio::TLSServerConfig cfg_;
};

}  // namespace

// With name "n.example" and a row labelled "desk" whose DeviceID is the serving id, the result is
// {"n.example": "desk"}; with no such row it is {"n.example": ""}. An empty serving id skips the
// search, since it would otherwise match a row that has no DeviceID. If several labels carry the
// device, the last one in the order of Names wins.
std::map<std::string, std::string> LinkAlias(const std::string& name,
                                             const std::vector<frontdoor::Peer>& rows,
                                             const std::string& serving) {
  std::string label;
  if (!serving.empty()) {
    for (const auto& [l, row] : frontdoor::Names(rows)) {
      if (row.DeviceID == serving) label = l;
    }
  }
  return {{name, label}};
}

// The constructor is private, so make_shared cannot be used here. The lane has to be owned by a
// shared_ptr because open calls shared_from_this. Its context is a child of parent, so cancelling
// parent also stops the lane's tasks.
std::shared_ptr<HttpsLane> HttpsLane::Make(const base::Context& parent, HttpsLaneConfig cfg) {
  std::shared_ptr<HttpsLane> l(new HttpsLane(std::move(cfg)));
  std::tie(l->ctx_, l->cancel_) = base::WithCancel(parent);
  return l;
}

HttpsLane::~HttpsLane() { close(); }

void HttpsLane::publish(const base::Context& ctx, const std::string& overlay_ip) {
  if (overlay_ip.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // last_ip_ is set only after a successful publish, so a failed one is tried again on the next
    // call with the same address. A changed address goes to the control plane again even though
    // the name is already held.
    if (overlay_ip == last_ip_ && !name_.empty()) return;
    // After a "publishes no links" answer at 10:00, a call at 10:40 returns here and one at 11:00
    // asks again.
    if (unconfigured_at_ && clock().Since(*unconfigured_at_) < kHTTPSUnconfiguredRetry) return;
  }
  auto [pctx, cancel] = base::WithTimeout(ctx, kHTTPSPublishTimeout, clock());
  accounts::Publication p = accounts::PublishNetwork(pctx, *cfg_.hosted, "");
  cancel();
  // The network decides success, not the error: when both are set, the publish counts and the
  // error is only logged further down.
  if (!p.network) {
    if (base::Is(p.err, accounts::ErrDNSUnconfigured)) {
      // The time stamp is renewed on every such answer, which restarts the hold-off, but the
      // message is logged only when no stamp was set. A successful publish clears the stamp, so a
      // later outage is logged again.
      bool first = false;
      {
        std::lock_guard lk(mu_);
        first = !unconfigured_at_;
        unconfigured_at_ = clock().Now();
      }
      if (first) {
        logf(
            "https link: the control plane publishes no links; nothing to issue for until it "
            "does (asked again hourly)");
      }
    } else if (base::Is(p.err, accounts::ErrNotAuthority)) {
      logf(
          "https link: the control plane does not hold this device to be the authority; the "
          "link stays with the authority");
    } else {
      logf(fmt::format("https link: publish: {}", p.err));
    }
    return;
  }
  const accounts::DNSNetwork& net = *p.network;
  bool open_now = false;
  {
    std::lock_guard lk(mu_);
    last_ip_ = overlay_ip;
    unconfigured_at_.reset();
    if (!name_.empty() && net.name != name_) {
      logf(
          fmt::format("https link: the network's link is now {}; {} stays until the daemon "
                      "restarts",
                      net.name, name_));
    }
    // The manager, not the name, tells whether the lane has been opened. Once there is one, name_
    // stays fixed, because the manager was made for that name.
    if (!manager_) {
      name_ = net.name;
      open_now = true;
    }
  }
  if (p.err) logf(fmt::format("https link: publish: {}", p.err));
  if (net.published) logf(fmt::format("https link: {} → {} published", net.name, net.ip));
  // open takes mu_ itself, and the mutex is not recursive, so it has to run after the block above
  // has released it.
  if (open_now) open(net.name);
}

void HttpsLane::open(const std::string& name) {
  httpsname::Config mc{.Dir = cfg_.dir,
                       .Name = name,
                       .DNS = std::make_shared<HostedDNS>(cfg_.hosted),
                       .Directory = cfg_.acme_directory,
                       .DirectoryCA = cfg_.acme_ca,
                       .PropagationWait = cfg_.propagation_wait,
                       .Logf = cfg_.logf};
  if (cfg_.http_client) mc.HTTPClient = *cfg_.http_client;
  auto m = httpsname::Manager::New(std::move(mc));
  if (!m) {
    logf(fmt::format("https link: {}", m.error()));
    return;
  }
  {
    std::lock_guard lk(mu_);
    // close may have run while the manager was being made without the lock. The new manager is
    // then dropped before any task starts.
    if (closed_) return;
    manager_ = *m;
  }
  // Both tasks hold the lane by shared_ptr, so it outlives them. manager_ is already stored at
  // this point because serve reads it from the field. A task that cannot start is logged and does
  // not stop the other.
  auto self = shared_from_this();
  if (auto st = tasks_.Go("https manager", [self, m = *m] { m->Run(self->ctx_); }); !st) {
    logf(fmt::format("https link: {}", st.error()));
  }
  if (auto st = tasks_.Go("https serve", [self] { self->serve(); }); !st) {
    logf(fmt::format("https link: {}", st.error()));
  }
}

void HttpsLane::serve() {
  std::string name;
  std::shared_ptr<httpsname::Manager> m;
  {
    std::lock_guard lk(mu_);
    name = name_;
    m = manager_;
  }
  // Without a listen function the manager still runs and keeps its certificate, but there is no
  // door and ready stays false.
  if (!m || !cfg_.listen) return;
  auto l = cfg_.listen(httpsname::kPort);
  if (!l) {
    logf(fmt::format("https link: listen on the overlay: {}", l.error()));
    return;
  }
  frontdoor::Config fc;
  // Rows, aliases and the no-road text are passed as functions rather than values, so a change of
  // serving station needs no new door.
  fc.Peers = cfg_.peers;
  fc.Aliases = cfg_.aliases;
  fc.NoRoad = cfg_.no_road;
  fc.Dial = cfg_.dial;
  fc.Fenced = cfg_.fenced;
  fc.Caller = cfg_.caller;
  fc.FencedReachesPeers = true;
  fc.Logf = cfg_.logf;
  auto tls = std::make_shared<TLSAcceptor>(*l, m->TLSConfig());
  auto server = frontdoor::ServeListener(tls, httpsname::kPort, std::move(fc));
  if (!server) {
    (void)(*l)->Close();
    logf(fmt::format("https link: serve: {}", server.error()));
    return;
  }
  // close sets closed_ and takes server_ under this same lock, so exactly one side closes the
  // door: either it is stored here first and close finds it, or closed_ is already true and this
  // task drains it.
  bool late = false;
  {
    std::lock_guard lk(mu_);
    late = closed_;
    if (!late) server_ = *server;
  }
  // A lane closed while the door was made closes the door itself.
  if (late) {
    (void)drain::Close({*server});
    return;
  }
  logf(fmt::format("https link: {} answers on the overlay", httpsname::URL(name)));
}

// False while the door is up but the manager has no certificate yet, and false again once close
// has taken the door.
bool HttpsLane::ready() const {
  std::lock_guard lk(mu_);
  return server_ && manager_ && manager_->Ready();
}

std::shared_ptr<httpsname::Manager> HttpsLane::currentManager() const {
  std::lock_guard lk(mu_);
  return manager_;
}

std::string HttpsLane::current() const {
  std::lock_guard lk(mu_);
  return name_;
}

std::shared_ptr<drain::Door> HttpsLane::door() const {
  std::lock_guard lk(mu_);
  return server_;
}

// closed_ is set first so that open and serve leave nothing new behind. Moving server_ out means a
// second call finds no door to drain. The name stays, so current still answers after the close.
void HttpsLane::close() {
  std::shared_ptr<frontdoor::Server> server;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    server = std::move(server_);
  }
  if (cancel_) cancel_();
  if (server) {
    if (auto st = drain::Close({server}); !st) {
      logf(fmt::format("https link: close the listener: {}", st.error()));
    }
  }
  // The wait comes last, after the cancel and the drain that let the tasks finish, and without
  // mu_, which serve needs on its way out.
  tasks_.Wait();
}

// Called for each alias lookup, so only a change is logged. The sentence is stored before logging,
// so two threads arriving with the same one write a single line.
void HttpsLane::noteRoad(const std::string& sentence) {
  {
    std::lock_guard lk(mu_);
    if (sentence == last_road_) return;
    last_road_ = sentence;
  }
  logf("https link: " + sentence);
}

// --- The daemon's side of the lane ---

std::shared_ptr<HttpsLane> Daemon::startHTTPSName(const base::Context& ctx,
                                                  const std::shared_ptr<engine::Engine>& eng,
                                                  const membership::Membership* member,
                                                  const std::shared_ptr<store::Store>& store) {
  if (!member || !eng) return nullptr;
  // The store's type shows whether the network is hosted: the cast gives null for any other store,
  // and then there is no control plane to publish through.
  auto hc = std::dynamic_pointer_cast<hosted::HostedClient>(store);
  if (!hc) {
    if (!opts_.HTTPSZone.empty()) {
      logf(
          fmt::format("https link: -https-zone {} is set but this network is not hosted; "
                      "nothing publishes the link",
                      opts_.HTTPSZone));
    }
    return nullptr;
  }
  if (opts_.ClientOnly || opts_.BackendPort <= 0 || !member->HoldsAuthority()) return nullptr;

  HttpsLaneConfig cfg;
  cfg.hosted = hc;
  cfg.logf = [log = log_](std::string_view line) { log(line); };
  cfg.dir = std::filesystem::path(slotDataDir()) / "httpsname";
  cfg.acme_directory = opts_.ACMEDirectory;
  // At most 1 MiB is read. An unreadable file is logged and acme_ca stays empty, which means the
  // system's roots.
  if (!opts_.ACMECAFile.empty()) {
    auto pem = base::ReadFileCapped(opts_.ACMECAFile, 1 << 20);
    if (pem) {
      cfg.acme_ca = std::move(*pem);
    } else {
      logf(fmt::format("https link: {}", pem.error()));
    }
  }
  cfg.http_client = opts_.HTTPClient;
  cfg.propagation_wait = opts_.ACMEPropagationWait;
  // The lane keeps these functions for its whole life, so they hold the engine weakly and do not
  // keep a stopped one alive.
  std::weak_ptr<engine::Engine> weak_eng = eng;
  cfg.listen = [weak_eng](int port) -> base::Result<std::shared_ptr<netio::Listener>> {
    auto e = weak_eng.lock();
    if (!e) return base::Failf("the overlay is not up");
    return e->ListenOverlayRouted(port);
  };
  cfg.fenced = [weak_eng](std::string_view remote) -> std::pair<std::string, bool> {
    auto e = weak_eng.lock();
    return e ? e->Fenced(remote) : std::pair<std::string, bool>{"", false};
  };
  cfg.caller = [weak_eng](std::string_view remote) {
    auto e = weak_eng.lock();
    return e ? e->CallerAt(remote) : std::string();
  };
  // The daemon owns the lane through https_, so a strong pointer back to the daemon would form a
  // cycle and neither would be freed.
  auto weak = weak_from_this();
  cfg.peers = [weak] {
    auto d = weak.lock();
    return d ? d->frontDoorPeers() : std::vector<frontdoor::Peer>{};
  };
  cfg.aliases = [weak] {
    auto d = weak.lock();
    return d ? d->httpsAliases() : std::map<std::string, std::string>{};
  };
  cfg.no_road = [weak] {
    auto d = weak.lock();
    return NoRoadText(d ? d->servingDevice() : std::string());
  };
  cfg.dial = loopbackDialer();
  cfg.clock = &clock_;
  auto lane = HttpsLane::Make(ctx, std::move(cfg));
  // The first publish runs on the calling thread, for up to kHTTPSPublishTimeout. The lane is
  // returned even if it fails, so that followHTTPSName can publish on it later.
  lane->publish(ctx, member->self.overlay_ip);
  return lane;
}

void Daemon::followHTTPSName(const std::string& device_id, const membership::Snapshot& snap) {
  // Held for the whole pass, network calls included, so two membership changes cannot both start a
  // lane. It is taken before mu_, which is held only to copy or set fields.
  std::lock_guard follow(https_follow_mu_);
  std::shared_ptr<membership::SharedMembership> member;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<HttpsLane> lane;
  std::shared_ptr<engine::Engine> eng;
  base::Context overlay_ctx;
  bool overlay_up = false;
  {
    std::lock_guard lock(mu_);
    member = member_;
    store = client_;
    lane = https_;
    eng = eng_;
    overlay_ctx = overlay_ctx_;
    overlay_up = overlay_cancel_ != nullptr;
  }
  auto m = member ? member->Load() : nullptr;
  if (lane) {
    if (m && !m->HoldsAuthority()) {
      logf(
          "https link: this device no longer holds the authority; the link is the authority's "
          "now");
      // Closing drains the door and waits for tasks, and requests on that door take the daemon's
      // mu_ in httpsAliases, so mu_ must not be held here. The field is cleared afterwards only if
      // it still holds this lane.
      lane->close();
      std::lock_guard lock(mu_);
      if (https_ == lane) https_.reset();
      return;
    }
    // Calling this on every snapshot is cheap, since publish returns at once for an unchanged
    // address.
    for (const auto& d : snap.devices) {
      if (d.device_id == device_id) lane->publish(ctx_, d.overlay_ip);
    }
    return;
  }
  if (!m || !m->HoldsAuthority() || !eng || !overlay_up) return;
  auto started = startHTTPSName(overlay_ctx, eng, m.get(), store);
  if (!started) return;
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    // The overlay went while the lane started: nobody would close it.
    stale = eng_ != eng || https_ != nullptr;
    if (!stale) https_ = started;
  }
  if (stale) started->close();
}

std::string Daemon::httpsURL() const {
  std::shared_ptr<HttpsLane> lane;
  {
    std::lock_guard lock(mu_);
    lane = https_;
  }
  if (!lane || !lane->ready()) return "";
  return httpsname::URL(lane->current());
}

// Gives the name as soon as it is published, even while ready is false, whereas httpsURL stays
// empty until the door can answer.
std::pair<std::string, bool> Daemon::httpsFacts() const {
  std::shared_ptr<HttpsLane> lane;
  {
    std::lock_guard lock(mu_);
    lane = https_;
  }
  if (!lane) return {"", false};
  return {lane->current(), lane->ready()};
}

std::string Daemon::networkLink() const {
  std::shared_ptr<membership::SharedMembership> member;
  {
    std::lock_guard lock(mu_);
    member = member_;
  }
  return member ? member->Load()->network.link : "";
}

std::map<std::string, std::string> Daemon::httpsAliases() const {
  std::shared_ptr<HttpsLane> lane;
  {
    std::lock_guard lock(mu_);
    lane = https_;
  }
  if (!lane) return {};
  const std::string name = lane->current();
  if (name.empty()) return {};
  // Rows and serving id are read once and used for both the log line and the alias, so the two
  // describe the same state.
  const std::vector<frontdoor::Peer> rows = frontDoorPeers();
  const std::string serving = servingDevice();
  const auto [road, found] = ServingRoad(rows, serving);
  lane->noteRoad(RoadSentence(road, found, serving, rows));
  return LinkAlias(name, rows, serving);
}

// The caller shares ownership, so the manager stays valid if the lane is closed meanwhile. Null
// without a lane, or before open has stored a manager.
std::shared_ptr<httpsname::Manager> Daemon::httpsManager() const {
  std::shared_ptr<HttpsLane> lane;
  {
    std::lock_guard lock(mu_);
    lane = https_;
  }
  return lane ? lane->currentManager() : nullptr;
}

}  // namespace dovand
