// The lane's peer set, its dialing with patience, backoff and spares, and
// the counting of overlay connections.
#include "lanlane/lane.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>

#include <fmt/format.h>

#include "base/text.h"
#include "lanlane/door.h"
#include "netio/kernel.h"

namespace lanlane {

// A connection that isn't a kernel TCP socket passes through with Ok. On one that is, the idle
// time and probes add up: 10 s idle plus 3 probes 5 s apart means a vanished peer is noticed after
// about 25 s.
base::Status laneKeepalive(netio::Conn& c) {
  netio::KernelConn* k = netio::AsKernel(c);
  if (!k || k->IsUnix()) return base::Ok();
  return k->Control([](int fd) -> base::Status {
    int on = 1, idle = kKeepaliveIdleSeconds, intvl = kKeepaliveIntervalSeconds,
        cnt = kKeepaliveProbes;
    // The chain stops at the first call that fails, so errno still belongs to that call when the
    // message is built.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0)
      return base::Failf("lan lane: keep-alive: {}", std::strerror(errno));
    return base::Ok();
  });
}

std::shared_ptr<Lane> Lane::New(Config cfg) {
  if (cfg.DialTimeout <= base::Duration::zero()) cfg.DialTimeout = kDefaultDialTimeout;
  if (cfg.HandshakeTimeout <= base::Duration::zero()) cfg.HandshakeTimeout = kHandshakeTimeout;
  if (cfg.MaxProving == 0) cfg.MaxProving = kMaxProving;
  if (!cfg.Now) cfg.Now = &base::SystemClock();
  // The constructor is private, so make_shared can't reach it.
  std::shared_ptr<Lane> lane(new Lane(std::move(cfg)));
  auto cert = ephemeralCert();
  if (cert) {
    lane->cert_ = *cert;
  } else {
    lane->log(fmt::format("lan lane: no certificate: {}", cert.error()));
  }
  return lane;
}

Lane::Lane(Config cfg) : cfg_(std::move(cfg)) {}

// Handshake tasks capture a bare this, so the members must outlive them; Close waits for those
// tasks before any member goes. A second Close finds nothing left to close.
Lane::~Lane() { Close(); }

// Strong references are collected under mu_ and the doors are called after it is released, so no
// door code runs with the lane's lock held. An expired door is skipped. Spares and backoff are
// left as they are.
void Lane::SetEnabled(bool on) {
  enabled_.store(on);
  std::vector<std::shared_ptr<Door>> doors;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, w] : doors_) {
      if (auto d = w.lock()) doors.push_back(std::move(d));
    }
  }
  for (auto& d : doors) d->setKeepAlives(on);
}

Lane::PeerState& Lane::stateOf(const std::string& id) {
  auto it = state_.find(id);
  if (it == state_.end()) it = state_.emplace(id, PeerState{}).first;
  return it->second;
}

// Hands the spare's connection back instead of closing it, because the caller holds mu_ and must
// close after unlocking. Clearing handshaking also disowns a handshake still in flight: settle
// finds no match and discards its result. The byte counters stay.
std::vector<std::shared_ptr<netio::Conn>> Lane::forget(PeerState& st) {
  std::vector<std::shared_ptr<netio::Conn>> to_close;
  st.good = false;
  st.door.reset();
  st.fails = 0;
  st.badUntil.reset();
  st.reason.clear();
  st.handshaking.reset();
  if (st.spare) to_close.push_back(std::move(st.spare->conn));
  st.spare.reset();
  return to_close;
}

// Clearing overlaySince lets a later return to the overlay start a new period in Wrap.
void Lane::onLane(PeerState& st, const base::AddrPort& at) {
  st.good = true;
  st.door = at;
  st.fails = 0;
  st.badUntil.reset();
  st.reason.clear();
  st.overlaySince.reset();
}

void Lane::failed(const std::string& id, PeerState& st, const base::Error& err) {
  st.good = false;
  const base::SteadyTime now = clock().Now();
  // A failure that lands while a backoff is running counts as part of it, so several dials failing
  // together raise the wait by one step only.
  if (st.badUntil && now < *st.badUntil) return;
  base::Duration wait = kBackoffFloor;
  // With fails at 0, 1, 2, 3, 4 the wait is 2, 4, 8, 16, 32 s; at 5 it reaches 64 and is cut to
  // 60. The loop stops at the ceiling, so a large fails can't overflow the duration.
  for (int i = 0; i < st.fails && wait < kBackoffCeiling; ++i) wait *= 2;
  if (wait > kBackoffCeiling) wait = kBackoffCeiling;
  ++st.fails;
  st.badUntil = now + wait;
  const std::string w = base::FormatDuration(wait);
  st.reason = fmt::format("{}; overlay for {}", err, w);
  log(fmt::format("lan lane: {}: {}; overlay for {}", id, err, w));
}

namespace {

std::string shortBuild(std::string_view b) {
  if (b.empty()) return "(unstamped)";
  return std::string(b.substr(0, 8));
}

bool sameAddrs(const std::vector<base::IPAddr>& a, const std::vector<base::IPAddr>& b) {
  return a == b;
}

}  // namespace

// A null peer, a peer with a port but no addresses, and a peer of this same build without a port
// all get the general text at the end.
std::string Lane::noDoorReason(const Peer* p) const {
  if (p && p->DoorPort == 0) {
    if (p->Build.empty()) return "the peer's daemon predates the LAN lane";
    if (p->Build != cfg_.OwnBuild) {
      return fmt::format("the peer published no LAN door (its daemon is {}, this one is {})",
                         p->Build.substr(0, 8), shortBuild(cfg_.OwnBuild));
    }
  }
  return "the peer published no LAN door";
}

// Replaces the whole peer set; of two entries with one DeviceID the later wins. Both loops compare
// the old set with the new one, so peers_ must be replaced only after them.
void Lane::SetPeers(const std::vector<Peer>& peers) {
  std::map<std::string, Peer, std::less<>> next;
  for (const Peer& p : peers) next[p.DeviceID] = p;
  std::vector<std::shared_ptr<netio::Conn>> to_close;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, st] : state_) {
      auto old = peers_.find(id);
      auto now = next.find(id);
      // Address order counts, since candidates are dialed in that order: a reordered list drops
      // the backoff, the spare and the remembered door.
      const bool stays = old != peers_.end() && now != next.end() &&
                         old->second.DoorPort == now->second.DoorPort &&
                         sameAddrs(old->second.Addrs, now->second.Addrs);
      if (!stays) {
        auto c = forget(st);
        to_close.insert(to_close.end(), c.begin(), c.end());
      }
      // The state entry itself stays for a removed peer, so its byte counts carry on if it comes
      // back.
      if (now == next.end()) {
        st.overlaySince.reset();
        st.tier.clear();
        st.tierSeen = false;
      }
    }
    for (auto it = live_.begin(); it != live_.end();) {
      auto old = peers_.find(it->first);
      auto now = next.find(it->first);
      // A change of port or address doesn't cut a live connection; only removal of the peer or a
      // new public key does.
      const bool cut = now == next.end() ||
                       (old != peers_.end() && old->second.PublicKey != now->second.PublicKey);
      if (cut) {
        to_close.insert(to_close.end(), it->second.begin(), it->second.end());
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    peers_ = std::move(next);
  }
  for (auto& c : to_close) (void)c->Close();
}

std::shared_ptr<netio::Conn> Lane::countLAN(PeerState& st, std::shared_ptr<netio::Conn> c) {
  return std::make_shared<CountingConn>(std::move(c), st.lan, st.lanRing, clock());
}

// Unlike Wrap, this leaves overlaySince alone, so an accepted connection doesn't start the peer's
// overlay period. An unknown id gets a state entry.
std::shared_ptr<netio::Conn> Lane::Count(std::string_view device_id,
                                         std::shared_ptr<netio::Conn> conn) {
  std::lock_guard lk(mu_);
  PeerState& st = stateOf(std::string(device_id));
  return std::make_shared<CountingConn>(std::move(conn), st.overlay, st.overlayRing, clock());
}

std::shared_ptr<netio::Conn> Lane::Wrap(std::string_view device_id,
                                        std::shared_ptr<netio::Conn> conn) {
  std::lock_guard lk(mu_);
  PeerState& st = stateOf(std::string(device_id));
  // Only the first overlay connection sets the start; later ones keep it, so it marks how long the
  // peer has been off the lane.
  if (Enabled() && !st.good && !st.overlaySince) st.overlaySince = clock().Now();
  return std::make_shared<CountingConn>(std::move(conn), st.overlay, st.overlayRing, clock());
}

// Answers from recorded state without dialing. A peer never tried counts as yes, and so does one
// whose backoff has just run out: after a failure at 100 s with a 2 s wait, the answer turns to
// yes at 102 s.
bool Lane::Carries(std::string_view device_id) {
  if (!Enabled()) return false;
  std::lock_guard lk(mu_);
  auto p = peers_.find(device_id);
  if (p == peers_.end() || p->second.DoorPort == 0 || p->second.Addrs.empty()) return false;
  auto s = state_.find(device_id);
  if (s == state_.end()) return true;
  const PeerState& st = s->second;
  if (st.spare) return true;
  if (st.handshaking) return false;
  return !(st.badUntil && clock().Now() < *st.badUntil);
}

std::string Lane::Reason(std::string_view device_id) {
  std::lock_guard lk(mu_);
  auto s = state_.find(device_id);
  return s == state_.end() ? std::string() : s->second.reason;
}

// A spare for the other target stays in place for a later dial. A matching one is removed either
// way: made at 100 s, it is handed out up to and including 130 s, and after that goes to to_close.
std::shared_ptr<netio::Conn> Lane::takeSpare(PeerState& st, std::string_view target,
                                             base::SteadyTime now,
                                             std::vector<std::shared_ptr<netio::Conn>>& to_close) {
  if (!st.spare || st.spare->target != target) return nullptr;
  Spare s = std::move(*st.spare);
  st.spare.reset();
  if (now - s.at <= kSpareLife) return s.conn;
  to_close.push_back(std::move(s.conn));
  return nullptr;
}

// One handshake's result, handed from its task to the dialer; once the
// dialer gives up waiting (abandoned), the task settles the result itself.
struct Lane::Attempt {
  std::mutex mu;  // guards the fields below; taken after the lane's mu_
  std::condition_variable cv;
  std::optional<base::Result<std::shared_ptr<netio::TLSConn>>> result;
  // Written and tested under mu, so exactly one side ends up owning the result: the dialer if the
  // task stored it first, the task if this was set first.
  bool abandoned = false;
};

std::shared_ptr<netio::Conn> Lane::DialTarget(const base::Context& ctx, std::string_view device_id,
                                              std::string_view target_view) {
  if (!Enabled() || !validTarget(target_view)) return nullptr;
  const std::string id(device_id), target(target_view);
  std::vector<base::AddrPort> candidates;
  std::string public_key;
  {
    std::vector<std::shared_ptr<netio::Conn>> to_close;
    std::shared_ptr<netio::Conn> spare;
    {
      std::lock_guard lk(mu_);
      if (closed_) return nullptr;
      auto p = peers_.find(id);
      // Created before the peer is checked, so that even an unknown peer has a place for its
      // reason.
      PeerState& st = stateOf(id);
      const base::SteadyTime now = clock().Now();
      const Peer* peer = p == peers_.end() ? nullptr : &p->second;
      if (!peer || peer->DoorPort == 0 || peer->Addrs.empty()) {
        st.good = false;
        st.reason = noDoorReason(peer);
        return nullptr;
      }
      spare = takeSpare(st, target, now, to_close);
      if (spare) {
        spare = countLAN(st, std::move(spare));
      } else {
        // One background handshake per peer at a time, and none during backoff. candidates then
        // stays empty and the caller gets null at once.
        if (st.handshaking || (st.badUntil && now < *st.badUntil)) {
          // fall through to the closing below with no dial
        } else {
          // The door that last worked goes first and is skipped in the list: with door B and
          // addresses A, B, C the order is B, A, C.
          if (st.door) candidates.push_back(*st.door);
          for (const auto& a : peer->Addrs) {
            base::AddrPort ap(a, static_cast<uint16_t>(peer->DoorPort));
            if (st.door && *st.door == ap) continue;
            candidates.push_back(ap);
          }
          public_key = peer->PublicKey;
        }
      }
    }
    for (auto& c : to_close) (void)c->Close();
    if (spare) return spare;
    if (candidates.empty()) return nullptr;
  }

  // One patience covers all candidates together: if the first uses 300 of 400 ms, the second has
  // 100 left.
  auto [patience, release] = base::WithTimeout(ctx, cfg_.DialTimeout, clock());
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } released{release};

  base::Error last;
  for (const base::AddrPort& at : candidates) {
    const std::string addr = at.String();
    auto dialed = netio::Dial(patience, "tcp", addr);
    if (!dialed) {
      last = base::Wrapf(dialed.error(), "{}: {}", addr, dialed.error());
      // A caller that cancels says nothing about the peer, so no failure is recorded and no
      // backoff starts.
      if (ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled)) return nullptr;
      if (!patience.Done()) continue;
      break;
    }
    std::shared_ptr<netio::Conn> raw = *dialed;
    (void)laneKeepalive(*raw);

    // Shared with the task, which may still use it after this call has returned.
    auto attempt = std::make_shared<Attempt>();
    auto started =
        tasks_.Go("lan-handshake", [this, attempt, raw, id, public_key, target, at, addr] {
          auto r = ClientHandshake(raw, cfg_.SelfID, id, public_key, target, addr,
                                   cfg_.SharedSecret, cfg_.HandshakeTimeout);
          {
            std::lock_guard lk(attempt->mu);
            if (!attempt->abandoned) {
              attempt->result = std::move(r);
              attempt->cv.notify_all();
              return;
            }
          }
          // Called with attempt->mu released: settle takes mu_, and the lock order is mu_ first.
          settle(id, target, at, raw, std::move(r));
        });
    if (!started) {
      (void)raw->Close();
      last = started.error();
      if (!patience.Done()) continue;
      break;
    }

    {
      // Taking the lock before notifying closes the gap between the waiter's test and its sleep,
      // where the wake-up would otherwise be lost.
      auto wake = patience.OnDone([attempt] {
        std::lock_guard lk(attempt->mu);
        attempt->cv.notify_all();
      });
      std::unique_lock lk(attempt->mu);
      attempt->cv.wait(lk, [&] { return attempt->result.has_value() || patience.Done(); });
    }

    std::optional<base::Result<std::shared_ptr<netio::TLSConn>>> got;
    bool lane_closed = false;
    {
      // mu_ is held from the look at the result until handshaking is recorded. A task that sees
      // abandoned then blocks in settle until the record is there; otherwise it could find no
      // match and throw away a proven connection. A result that arrived just at the deadline is
      // still used.
      std::lock_guard lk(mu_);
      std::lock_guard ak(attempt->mu);
      if (attempt->result) {
        got = std::move(attempt->result);
        attempt->result.reset();
        if (*got) {
          if (closed_) {
            lane_closed = true;
          } else {
            PeerState& st = stateOf(id);
            onLane(st, at);
            return countLAN(st, std::move(**got));
          }
        }
      } else {
        // The patience ended first: the handshake settles in the
        // background, and its connection waits as the spare.
        attempt->abandoned = true;
        if (closed_) {
          lane_closed = true;
        } else {
          PeerState& st = stateOf(id);
          st.handshaking = at;
          st.reason = fmt::format(
              "{} answered; its handshake is still on its way, overlay until it proves", addr);
          // Lets Close reach the socket and break off the handshake.
          handshakes_.insert(raw);
          return nullptr;
        }
      }
    }
    if (lane_closed) {
      if (got && *got) (void)(**got)->Close();
      (void)raw->Close();
      return nullptr;
    }
    // Only a failed handshake gets here, and ClientHandshake has already closed raw.
    last = got->error();
    if (!patience.Done()) continue;
    break;
  }

  if (ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled)) return nullptr;
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  if (!last) last = patience.Err();
  failed(id, stateOf(id), last);
  return nullptr;
}

void Lane::settle(std::string id, std::string target, base::AddrPort at,
                  std::shared_ptr<netio::Conn> raw,
                  base::Result<std::shared_ptr<netio::TLSConn>> result) {
  std::vector<std::shared_ptr<netio::Conn>> to_close;
  {
    std::lock_guard lk(mu_);
    handshakes_.erase(raw);
    PeerState& st = stateOf(id);
    // The address must match the one recorded: forget may have cleared it meanwhile, or a newer
    // handshake to another address may have taken its place. A result without a match is closed
    // and leaves the peer's state alone.
    if (closed_ || !st.handshaking || *st.handshaking != at) {
      if (result) to_close.push_back(*result);
    } else {
      st.handshaking.reset();
      if (!result) {
        failed(id, st, result.error());
      } else {
        onLane(st, at);
        // Possible when a spare for one target was waiting while a dial for the other went on. A
        // peer keeps one spare, the newest.
        if (st.spare) to_close.push_back(std::move(st.spare->conn));
        st.spare = Spare{*result, target, clock().Now()};
      }
    }
  }
  for (auto& c : to_close) (void)c->Close();
}

// closed_ is set first, so dials and settles that take mu_ later keep nothing. Closing the raw
// connections breaks off running handshakes, which shortens the wait. mu_ must be free before
// Wait, since the tasks need it in settle.
void Lane::Close() {
  std::vector<std::shared_ptr<netio::Conn>> to_close;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    to_close.assign(handshakes_.begin(), handshakes_.end());
    handshakes_.clear();
    for (auto& [id, st] : state_) {
      auto c = forget(st);
      to_close.insert(to_close.end(), c.begin(), c.end());
    }
  }
  for (auto& c : to_close) (void)c->Close();
  tasks_.Wait();
}

}  // namespace lanlane
