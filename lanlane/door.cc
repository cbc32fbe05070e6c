// The LAN door: opening, the proving listener, proven connections, the
// admission test and the stamping reverse proxy.
#include "lanlane/door.h"

#include <algorithm>

#include <fmt/format.h>

#include "drain/server.h"
#include "engine/doors/stamp.h"
#include "http/client.h"
#include "http/header.h"
#include "http/proxy.h"
#include "http/server.h"
#include "netio/kernel.h"
#include "upstream/lane.h"
#include "upstream/outcome.h"

namespace lanlane {
namespace {

// What a proven connection carries into each of its requests.
struct ProvenPeer {
  std::string device_id;
  std::string target;
};

// One accepted connection that passed the handshake. Closing it also takes
// it off its peer's live set.
class ProvenConn final : public netio::WrappedConn {
 public:
  ProvenConn(std::shared_ptr<netio::Conn> carried, std::string device_id, std::string target,
             std::weak_ptr<Lane> lane)
      : WrappedConn(std::move(carried)),
        device_id_(std::move(device_id)),
        target_(std::move(target)),
        lane_(std::move(lane)) {}
  // Covers a connection dropped without Close; the once_flag keeps a Close followed by destruction
  // from untracking twice.
  ~ProvenConn() override { untrack(); }

  base::Status Close() override {
    auto st = inner()->Close();
    untrack();
    return st;
  }
  const std::string& deviceID() const { return device_id_; }
  const std::string& target() const { return target_; }

 private:
  void untrack() {
    std::call_once(once_, [this] {
      // The live set holds the counted connection beneath this object, so inner() is the pointer
      // to look for. If the lane is already gone there is no set left to clean.
      if (auto l = lane_.lock()) l->untrackLive(device_id_, inner().get());
    });
  }
  std::string device_id_, target_;
  std::weak_ptr<Lane> lane_;
  std::once_flag once_;
};

// Header names that equal a stamp header once "_" reads as "-" are dropped
// too: backends that fold them would otherwise take a forged identity.
bool isStampHeader(std::string_view name) {
  std::string folded(name);
  // For example, "a_b" is compared as "a-b", ignoring case.
  std::replace(folded.begin(), folded.end(), '_', '-');
  for (std::string_view h : engine::kPeerStampHeaders) {
    if (http::EqualFold(folded, h)) return true;
  }
  return false;
}

// Null when the connection's context carries no ProvenPeer; callers test for that.
std::shared_ptr<const ProvenPeer> peerOf(const http::Request& r) {
  return r.ctx.Value<ProvenPeer>();
}

}  // namespace

// ---- the lane's side of the door ----

std::optional<std::string> Lane::admittedKey(std::string_view device_id) {
  // Returns a copy, so the key stays valid after the lock is released. A known peer without a key
  // counts as not admitted.
  std::lock_guard lk(mu_);
  auto p = peers_.find(device_id);
  if (p == peers_.end() || p->second.PublicKey.empty()) return std::nullopt;
  return p->second.PublicKey;
}

std::optional<std::string> Lane::doorAdmits(std::string_view device_id) {
  // Asked before admittedKey takes mu_, so neither the callback nor the log runs under the lane's
  // lock here. The handshake sees the same nullopt as for an unknown device.
  if (cfg_.Refuse && cfg_.Refuse(device_id)) {
    log(fmt::format("lan door: {} is denied on this station", device_id));
    return std::nullopt;
  }
  return admittedKey(device_id);
}

std::string Lane::overlayIPOf(std::string_view device_id) {
  std::lock_guard lk(mu_);
  auto p = peers_.find(device_id);
  return p == peers_.end() ? std::string() : p->second.OverlayIP;
}

base::Result<std::pair<std::shared_ptr<netio::Conn>, Proven>> Lane::proveServer(
    std::shared_ptr<netio::Conn> raw) {
  // Steps in order: TLS, the proof exchange, then a second look at the admitted set before the
  // connection is counted, tracked and wrapped. Until TLS succeeds, closing the raw connection is
  // left to the caller, proveOne.
  if (!Enabled()) return base::Fail(base::Wrapf(ErrRefused, "{}: {}", ErrRefused, kReasonOff));
  auto tls = ServerTLS(raw, cert_, cfg_.HandshakeTimeout);
  if (!tls) return base::Fail(tls.error());
  // The server passes an empty target because it learns the target from the client's second frame.
  auto proven = prove(
      **tls, cfg_.SelfID, "", [this](std::string_view id) { return doorAdmits(id); },
      cfg_.SharedSecret, false, cfg_.HandshakeTimeout);
  if (!proven) {
    (void)(*tls)->Close();
    return base::Fail(proven.error());
  }
  std::shared_ptr<netio::Conn> counted;
  {
    std::lock_guard lk(mu_);
    PeerState& st = stateOf(proven->peer_id);
    counted = countLAN(st, *tls);
    // The peer may have been removed while the handshake ran. Checking and adding to live_ under
    // one lock leaves no gap in which a removal could miss this connection.
    auto p = peers_.find(proven->peer_id);
    if (p == peers_.end() || p->second.PublicKey.empty()) {
      // A null `counted` marks the refusal, so that the closing and the error happen after the
      // lock is released.
      counted.reset();
    } else {
      live_[proven->peer_id].insert(counted);
    }
  }
  if (!counted) {
    (void)(*tls)->Close();
    return base::Fail(
        base::Wrapf(ErrRefused, "{}: {} left the admitted set", ErrRefused, proven->peer_id));
  }
  // The ID and target are copied here because the next statement moves `proven` away.
  auto conn =
      std::make_shared<ProvenConn>(counted, proven->peer_id, proven->target, weak_from_this());
  return std::make_pair(std::shared_ptr<netio::Conn>(conn), std::move(*proven));
}

void Lane::untrackLive(std::string_view device_id, const netio::Conn* conn) {
  std::lock_guard lk(mu_);
  auto it = live_.find(device_id);
  if (it == live_.end()) return;
  // The set holds shared pointers and the caller has only a raw one, hence the walk. The calling
  // ProvenConn still owns the connection, so erasing it doesn't destroy it under the lock.
  for (auto c = it->second.begin(); c != it->second.end(); ++c) {
    if (c->get() == conn) {
      it->second.erase(c);
      break;
    }
  }
  if (it->second.empty()) live_.erase(it);
}

void Lane::addDoor(const std::shared_ptr<Door>& d) {
  std::lock_guard lk(mu_);
  // Keyed by address, so dropDoor also works from the door's destructor, where a shared_ptr to it
  // can no longer be made.
  doors_[d.get()] = d;
}

void Lane::dropDoor(const Door* d) {
  std::lock_guard lk(mu_);
  // Erasing an absent key does nothing, so stopping, draining, closing and destroying a door may
  // each call this.
  doors_.erase(d);
}

// ---- opening ----

base::Result<std::shared_ptr<Door>> Lane::Listen(int port, Route route, std::string token,
                                                 LogFunc logf) {
  // The handler and the rewrite below call route without testing it.
  if (!route) return base::Failf("lan lane: a door needs a route");
  auto raw = netio::Listen("tcp", fmt::format(":{}", port));
  if (!raw)
    return base::Fail(base::Wrapf(raw.error(), "lan door: listen on {}: {}", port, raw.error()));
  // The door's own logger comes first, then the lane's, then one that does nothing, so later calls
  // need no null test.
  if (!logf) logf = cfg_.Logf;
  if (!logf) logf = [](std::string_view) {};

  // Door's constructor is private, and make_shared can't reach it.
  std::shared_ptr<Door> d(new Door());
  d->lane_ = shared_from_this();
  d->logf_ = logf;
  // Read from the bound listener, because port 0 asks the system to pick one.
  if (auto ap = base::AddrPort::Parse((*raw)->LocalAddr().text)) d->port_ = ap->port();

  http::TransportConfig tc;
  tc.dial_timeout = kDoorDialTarget;
  tc.max_idle_conns = engine::kStampedMaxIdleConns;
  tc.max_idle_conns_per_host = engine::kStampedMaxIdleConns;
  tc.idle_conn_timeout = engine::kStampedIdleConnTimeout;
  std::shared_ptr<http::RoundTripper> transport = http::Transport::New(tc);
  auto queue = cfg_.Queue;
  if (queue) transport = queue->RoundTripper(transport);

  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->transport = transport;
  proxy->flush_interval = base::Duration(-1);
  // Weak, so the proxy's callback doesn't keep the lane alive by itself; without a lane the
  // address header is left out.
  std::weak_ptr<Lane> weak = weak_from_this();
  proxy->rewrite = [route, token, queue, weak](http::ProxyRequest& pr) {
    auto peer = peerOf(pr.in);
    const std::string target = peer ? peer->target : std::string();
    pr.out.url.scheme = "http";
    pr.out.url.host = route(target);
    // url.host decides where the request goes, while the Host the caller sent is passed on
    // unchanged.
    pr.out.host = pr.in.host;
    pr.out.remote_addr = pr.in.remote_addr;
    if (target == kTargetBackend && queue) (void)queue->Take(pr);
    // Names are collected first because deleting while walking the fields would change the list
    // under the loop.
    std::vector<std::string> drop;
    for (const auto& f : pr.out.header.Fields()) {
      if (isStampHeader(f.name)) drop.push_back(f.name);
    }
    // Must come before the Set calls below; the other way round would delete the door's own
    // stamps.
    for (const auto& name : drop) pr.out.header.Del(name);
    pr.out.header.Set(engine::kPeerTokenHeader, token);
    if (peer && !peer->device_id.empty()) {
      pr.out.header.Set(engine::kPeerDeviceHeader, peer->device_id);
      auto lane = weak.lock();
      std::string ip = lane ? lane->overlayIPOf(peer->device_id) : std::string();
      // An unknown overlay address gives no header rather than an empty one. The caller's own copy
      // is already gone.
      if (!ip.empty()) pr.out.header.Set(engine::kPeerAddressHeader, ip);
    }
    upstream::Watch(pr.out);
  };
  proxy->error_handler = [logf](http::ResponseWriter& w, http::Request& out,
                                const base::Error& err) {
    logf(fmt::format("lan door: {} {} from {} ({}): {}", out.method, out.url.path, out.remote_addr,
                     upstream::Outcome(&out), err));
    // The cause stays in the log: the calling peer learns only that this
    // station's Wendle could not be reached.
    upstream::Failed(w, &out, err, engine::kStampedNotSentText, "this station's Wendle");
  };
  proxy->error_log = [logf](std::string line) { logf(line); };
  drain::Proxy(*proxy);
  d->proxy_ = proxy;

  http::ServerConfig sc;
  sc.handler = [proxy, route](http::ResponseWriter& w, http::Request& r) {
    auto peer = peerOf(r);
    const std::string target = peer ? peer->target : std::string();
    // An empty route means this station has nothing for the target. Answering here gives the
    // caller a 502 marked as not sent, without starting the proxy.
    if (!route(target).empty()) {
      proxy->ServeHTTP(w, r);
      return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set(upstream::kOutcomeHeader, upstream::kOutcomeNotSent);
    w.WriteHeader(http::kStatusBadGateway);
    (void)w.Write(fmt::format("this station has no {} for the LAN lane to reach\n", target));
  };
  sc.idle_timeout = kDoorIdle;
  // Runs on the listener's connections and stores the proven identity in the context, where peerOf
  // finds it for the handler and the rewrite. Identity thus comes from the handshake, not from
  // what the request says.
  sc.conn_context = [](const base::Context& ctx, const std::shared_ptr<netio::Conn>& c) {
    auto* pc = dynamic_cast<ProvenConn*>(c.get());
    if (!pc) return ctx;
    return base::WithValue<ProvenPeer>(
        ctx, std::make_shared<const ProvenPeer>(ProvenPeer{pc->deviceID(), pc->target()}));
  };
  sc.error_log = [logf](std::string line) { logf(line); };
  sc.thread_name = "lan-door";
  sc.clock = &clock();
  d->server_ = std::make_shared<http::Server>(sc);
  // Takes the lane's present state; later changes arrive through setKeepAlives. server_ has to be
  // set before addDoor makes the door known to the lane.
  d->server_->SetKeepAlivesEnabled(Enabled());

  addDoor(d);
  d->listener_ = std::make_shared<ProvingListener>(*raw, shared_from_this(), logf);
  // Proving may begin before the server accepts: a proven connection waits in offered_ until
  // Accept takes it.
  d->listener_->start();
  d->door_ = drain::Serve(d->server_, d->listener_);
  return d;
}

// ---- the door ----

Door::~Door() {
  if (lane_) lane_->dropDoor(this);
}

void Door::setKeepAlives(bool on) { server_->SetKeepAlivesEnabled(on); }

void Door::StopAccepting() {
  // Taken off the lane's list first, so the lane no longer finds a door that is shutting down.
  lane_->dropDoor(this);
  door_->StopAccepting();
}

base::Status Door::Drain(const base::Context& ctx) {
  lane_->dropDoor(this);
  return door_->Drain(ctx);
}

base::Status Door::Close() {
  lane_->dropDoor(this);
  return door_->Close();
}

// ---- the proving listener ----

ProvingListener::ProvingListener(std::shared_ptr<netio::Listener> raw, std::shared_ptr<Lane> lane,
                                 LogFunc logf)
    : raw_(std::move(raw)), lane_(std::move(lane)), logf_(std::move(logf)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

ProvingListener::~ProvingListener() {
  (void)Close();
  // The accept task starts the provers, so it has to end first; after that no new prover can
  // appear while they are waited for.
  accepting_.Wait();
  provers_.Wait();
}

void ProvingListener::start() {
  if (auto st = accepting_.Go("lan-door-accept", [this] { acceptLoop(); }); !st) {
    logf_(fmt::format("lan door: {}", st.error()));
    (void)Close();
  }
}

size_t ProvingListener::proving() {
  std::lock_guard lk(mu_);
  return raws_.size();
}

void ProvingListener::acceptLoop() {
  for (;;) {
    auto c = raw_->Accept();
    if (!c) break;
    std::shared_ptr<netio::Conn> raw = *c;
    {
      std::lock_guard lk(mu_);
      // Count and insert share one lock, so the limit holds exactly: with a limit of 2 and two
      // proving, a third is refused. The null `raw` carries that decision out of the lock, and *c
      // still owns the connection for the log and the close.
      if (raws_.size() >= lane_->maxProving()) {
        raw.reset();
      } else {
        raws_.insert(raw);
      }
    }
    if (!raw) {
      logf_(fmt::format("lan door: {}: refused: {} connections are proving already",
                        (*c)->RemoteAddr().text, lane_->maxProving()));
      (void)(*c)->Close();
      continue;
    }
    (void)laneKeepalive(*raw);
    if (auto st = provers_.Go("lan-door-prove", [this, raw] { proveOne(raw); }); !st) {
      {
        std::lock_guard lk(mu_);
        // No prover will run for this connection, so its place must be given back here.
        raws_.erase(raw);
      }
      logf_(fmt::format("lan door: {}: {}", raw->RemoteAddr().text, st.error()));
      (void)raw->Close();
    }
  }
  (void)raw_->Close();
  cancel_();
  std::lock_guard lk(mu_);
  // Reached when accepting fails or the listener is closed. It wakes both the provers waiting to
  // hand over and a server waiting in Accept.
  done_ = true;
  cv_.notify_all();
}

// Proves one connection, then blocks until Accept takes it or the listener is done. A connection
// that isn't taken is closed here.
void ProvingListener::proveOne(std::shared_ptr<netio::Conn> raw) {
  const std::string remote = raw->RemoteAddr().text;
  auto proven = lane_->proveServer(raw);
  std::shared_ptr<netio::Conn> conn;
  if (proven) conn = proven->first;
  std::unique_lock lk(mu_);
  // Frees the place as soon as proving ends, so waiting for the server doesn't count against the
  // limit.
  raws_.erase(raw);
  if (!proven) {
    lk.unlock();
    (void)raw->Close();
    logf_(fmt::format("lan door: {}: {}", remote, proven.error()));
    return;
  }
  // The queue holds a pointer to this stack object, so it must be out of offered_ before the
  // function returns.
  Handoff h{conn};
  if (!done_) {
    offered_.push_back(&h);
    cv_.notify_all();
    cv_.wait(lk, [&] { return h.taken || done_; });
    // Accept removes what it takes, so only an entry that wasn't taken is still queued and has to
    // be erased.
    if (!h.taken) offered_.erase(std::find(offered_.begin(), offered_.end(), &h));
  }
  const bool taken = h.taken;
  lk.unlock();
  if (!taken) (void)conn->Close();
}

base::Result<std::shared_ptr<netio::Conn>> ProvingListener::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !offered_.empty() || done_; });
  // Tested before the queue: once done, a waiting offer is not handed out, and its prover closes
  // it.
  if (done_) return base::Fail(netio::ErrClosed);
  Handoff* h = offered_.front();
  offered_.pop_front();
  // The prover can't see this and return until the lock is released, which happens after the
  // result has copied h->conn. Unlocking earlier would leave h pointing into a finished stack
  // frame.
  h->taken = true;
  cv_.notify_all();
  return h->conn;
}

base::Status ProvingListener::Close() {
  bool first = false;
  // Later callers get Ok and only the first gets the real result. Closing raw_ makes its Accept
  // fail, which ends acceptLoop.
  std::call_once(close_once_, [this, &first] {
    first = true;
    cancel_();
    close_result_ = raw_->Close();
    std::vector<std::shared_ptr<netio::Conn>> proving;
    {
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
      // Copied so that the connections are closed without holding mu_, which proveOne needs to
      // finish.
      proving.assign(raws_.begin(), raws_.end());
    }
    // Handshakes in progress end now rather than at their deadline.
    for (auto& c : proving) (void)c->Close();
  });
  return first ? close_result_ : base::Ok();
}

}  // namespace lanlane
