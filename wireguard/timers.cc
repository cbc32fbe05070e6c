// LazyTimer, and the protocol's timer rules of a peer (the Peer methods
// named Timers*, called at the events the protocol names).
#include "wireguard/timers.h"

#include <vector>

#include "wireguard/device.h"
#include "wireguard/peer.h"

namespace wireguard {

struct LazyTimer::State {
  base::Clock& clock;
  std::function<void()> fn;

  std::mutex mu;  // guards every field below
  std::condition_variable idle;
  bool pending = false;
  bool stopped = false;
  int running = 0;
  base::SteadyTime deadline{};
  // The clock callbacks asked for and not yet fired, by due time.
  std::vector<std::pair<base::SteadyTime, std::shared_ptr<base::Timer>>> armed;

  State(base::Clock& c, std::function<void()> f) : clock(c), fn(std::move(f)) {}
};

namespace {
// The timer whose callback this thread is running, so that a Stop from
// inside that callback (a peer released by its own timer) does not wait for
// itself.
thread_local const void* tl_firing = nullptr;
}  // namespace

LazyTimer::LazyTimer(base::Clock& clock, std::function<void()> fn)
    : state_(std::make_shared<State>(clock, std::move(fn))) {}

LazyTimer::~LazyTimer() { Stop(); }

void LazyTimer::ArmLocked(const std::shared_ptr<State>& s, base::SteadyTime now) {
  for (const auto& [at, t] : s->armed) {
    if (at <= s->deadline) return;  // one due in time already
  }
  std::weak_ptr<State> weak = s;
  base::SteadyTime at = s->deadline;
  auto delay = at > now ? at - now : base::Duration::zero();
  s->armed.emplace_back(at, nullptr);
  size_t slot = s->armed.size() - 1;
  auto timer = s->clock.AfterFunc(delay, [weak, at] { Fire(weak, at); });
  // The callback takes s->mu, which we hold, so it cannot have run yet and
  // the slot is still ours.
  s->armed[slot].second = std::move(timer);
}

void LazyTimer::Fire(const std::weak_ptr<State>& weak, base::SteadyTime at) {
  std::shared_ptr<State> s = weak.lock();
  if (!s) return;
  std::unique_lock lk(s->mu);
  std::erase_if(s->armed, [&](const auto& e) { return e.first == at; });
  if (s->stopped || !s->pending) return;
  base::SteadyTime now = s->clock.Now();
  if (s->deadline > now) {
    ArmLocked(s, now);
    return;
  }
  s->pending = false;
  ++s->running;
  lk.unlock();
  const void* outer = tl_firing;
  tl_firing = s.get();
  s->fn();
  tl_firing = outer;
  lk.lock();
  if (--s->running == 0) s->idle.notify_all();
}

void LazyTimer::Mod(base::Duration d) {
  std::lock_guard lk(state_->mu);
  if (state_->stopped) return;
  base::SteadyTime now = state_->clock.Now();
  state_->deadline = now + d;
  state_->pending = true;
  ArmLocked(state_, now);
}

void LazyTimer::Del() {
  std::lock_guard lk(state_->mu);
  state_->pending = false;
}

bool LazyTimer::IsPending() const {
  std::lock_guard lk(state_->mu);
  return state_->pending;
}

void LazyTimer::Start() {
  std::lock_guard lk(state_->mu);
  state_->stopped = false;
}

void LazyTimer::Stop() {
  std::vector<std::shared_ptr<base::Timer>> timers;
  {
    std::unique_lock lk(state_->mu);
    state_->stopped = true;
    state_->pending = false;
    for (auto& [at, t] : state_->armed) {
      if (t) timers.push_back(std::move(t));
    }
    state_->armed.clear();
    int own = tl_firing == state_.get() ? 1 : 0;
    state_->idle.wait(lk, [&] { return state_->running <= own; });
  }
  // Stopping outside the lock: a callback that is just starting takes it.
  for (auto& t : timers) t->Stop();
}

// --- the protocol's timer rules ---

void Peer::InitTimers() {
  base::Clock& clock = device_->clock();
  std::weak_ptr<Peer> weak = weak_from_this();
  auto bind = [weak](void (Peer::*m)()) {
    return [weak, m] {
      if (auto p = weak.lock()) ((*p).*m)();
    };
  };
  retransmit_handshake_ = std::make_unique<LazyTimer>(clock, bind(&Peer::OnRetransmitHandshake));
  send_keepalive_ = std::make_unique<LazyTimer>(clock, bind(&Peer::OnSendKeepalive));
  new_handshake_ = std::make_unique<LazyTimer>(clock, bind(&Peer::OnNewHandshake));
  zero_key_material_ = std::make_unique<LazyTimer>(clock, bind(&Peer::OnZeroKeyMaterial));
  persistent_keepalive_ = std::make_unique<LazyTimer>(clock, bind(&Peer::OnPersistentKeepalive));
  requested_handshake_ = std::make_unique<LazyTimer>(clock, bind(&Peer::OnRequestedHandshake));
}

void Peer::StartTimers() {
  for (LazyTimer* t : AllTimers()) t->Start();
}

void Peer::StopTimers() {
  for (LazyTimer* t : AllTimers()) t->Stop();
}

std::vector<LazyTimer*> Peer::AllTimers() {
  return {retransmit_handshake_.get(), send_keepalive_.get(),       new_handshake_.get(),
          zero_key_material_.get(),    persistent_keepalive_.get(), requested_handshake_.get()};
}

base::Duration Peer::Jitter() const {
  return crypto::RandomDuration(device_->timings().rekey_timeout_jitter);
}

void Peer::OnRetransmitHandshake() {
  const Timings& t = device_->timings();
  if (handshake_attempts_.load() > t.MaxInitiationAttempts()) {
    device_->LogVerbose(
        fmt::format("peer {}: handshake did not complete after {} attempts, giving up", Name(),
                    t.MaxInitiationAttempts() + 2));
    send_keepalive_->Del();
    DropStagedPackets();
    // Nothing answered: wipe what is left unless a newer session will.
    if (!zero_key_material_->IsPending()) zero_key_material_->Mod(t.reject_after_time * 3);
    return;
  }
  handshake_attempts_.fetch_add(1);
  SendHandshakeInitiation(true);
}

void Peer::OnSendKeepalive() {
  SendKeepalive();
  if (need_another_keepalive_.exchange(false)) {
    send_keepalive_->Mod(device_->timings().keepalive_timeout);
  }
}

void Peer::OnNewHandshake() {
  // Data went out and nothing came back: the peer may have moved or lost
  // its session. Ask again.
  SendHandshakeInitiation(false);
}

void Peer::OnRequestedHandshake() { SendHandshakeInitiation(false); }

void Peer::OnZeroKeyMaterial() { ZeroKeyMaterial(); }

void Peer::OnPersistentKeepalive() {
  if (persistent_keepalive_interval_.load() > 0) SendKeepalive();
}

void Peer::TimersDataSent() {
  const Timings& t = device_->timings();
  if (!new_handshake_->IsPending())
    new_handshake_->Mod(t.keepalive_timeout + t.rekey_timeout + Jitter());
}

void Peer::TimersDataReceived() {
  if (!send_keepalive_->IsPending()) {
    send_keepalive_->Mod(device_->timings().keepalive_timeout);
  } else {
    need_another_keepalive_.store(true);
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() { send_keepalive_->Del(); }

void Peer::TimersAnyAuthenticatedPacketReceived() { new_handshake_->Del(); }

void Peer::TimersHandshakeInitiated() {
  const Timings& t = device_->timings();
  retransmit_handshake_->Mod(t.rekey_timeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  retransmit_handshake_->Del();
  handshake_attempts_.store(0);
  sent_last_minute_handshake_.store(false);
  auto since = device_->clock().WallNow().time_since_epoch();
  last_handshake_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void Peer::TimersSessionDerived() {
  zero_key_material_->Mod(device_->timings().reject_after_time * 3);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  uint16_t interval = persistent_keepalive_interval_.load();
  if (interval > 0) persistent_keepalive_->Mod(std::chrono::seconds(interval));
}

}  // namespace wireguard
