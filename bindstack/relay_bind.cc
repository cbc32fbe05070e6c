// RelayBind: the legs (pending frame, flush timer, write queue, write and
// read tasks), engaging and retiring them, and the relay receive function.
#include "bindstack/relay_bind.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "bindstack/addresses.h"
#include "bindstack/relay_frame.h"
#include "logsink/sink.h"
#include "netio/conn.h"

namespace bindstack {
namespace {

// A queue of bounded room whose pushes never block: a push to a full (or
// closed) queue is refused and the item dropped. Pop blocks until an item,
// the queue's close, or a stop condition that the caller gives (checked
// under the queue's lock; whoever makes it true calls Wake).
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t room) : room_(room) {}

  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= room_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // An item; none once the queue is closed and drained, or once stop holds.
  template <class Stop>
  std::optional<T> Pop(Stop stop) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop() || !items_.empty() || closed_; });
    if (stop() || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::optional<T> Pop() {
    return Pop([] { return false; });
  }

  // Refuses later pushes; what is queued can still be taken.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Wakes every Pop to look at its stop condition again.
  void Wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  const size_t room_;
  std::mutex mu_;  // guards items_ and closed_; a leaf lock
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// One datagram received over a leg: its source (the leg's relay address)
// and a private copy of its bytes.
struct RelayInbound {
  base::AddrPort from;
  std::vector<uint8_t> data;
};

// Fired by Close; ends the relay receive function of one Open.
struct ClosedSignal {
  std::atomic<bool> fired{false};
};

}  // namespace

struct RelayBind::core {
  BoundedQueue<RelayInbound> inbox{kRelayInboxSize};
  std::atomic<uint64_t> framingErrors{0};
  std::atomic<uint64_t> oversizedMessages{0};

  std::mutex mu;  // guards the fields below; never held with a leg's lock or across a session call
  RelayDialer dialer;
  std::map<std::string, std::shared_ptr<RelayLeg>, std::less<>> legs;  // by device id
  std::map<base::IPAddr, std::shared_ptr<RelayLeg>> byAddr;  // the same legs, by relay address
  bool open = false;
  bool closed = false;  // Close ran and no Open since: no leg may be registered
  std::shared_ptr<ClosedSignal> closedCh;

  // Takes leg out of both tables if it is still the one registered for its
  // peer (a newer leg is left alone). With mu held.
  bool unregisterLocked(const std::shared_ptr<RelayLeg>& leg);
};

class RelayBind::RelayLeg : public std::enable_shared_from_this<RelayLeg> {
 public:
  RelayLeg(std::string device_id, std::shared_ptr<RelaySession> relay_session, base::Clock& clock)
      : deviceID(std::move(device_id)),
        addr(RelayEndpointFor(deviceID)),
        session(std::move(relay_session)),
        clock_(clock) {}

  const std::string deviceID;
  const base::AddrPort addr;
  const std::shared_ptr<RelaySession> session;

  // Appends the datagrams to the pending frame and flushes or arms.
  base::Status send(std::span<const wireguard::Bytes> datagrams);
  // Marks the leg closed, drops the pending frame, ends the write queue and
  // closes the session (which ends the read task). A second call does
  // nothing.
  void close();

  // Takes frames in order and writes each as one session message. Write
  // errors are left to the read task, which notices a dead session.
  void writeLoop();
  // Reads messages, splits them and queues their datagrams in the inbox;
  // retires the leg once the session ends.
  void readLoop(core& c);

 private:
  // The timer's call: flushes unless the timer was stopped or superseded.
  void flushOnDeadline(uint64_t generation);
  // With mu_ held. Hands back the timer it disarmed, which the caller
  // stops after releasing mu_ (Stop waits for a running call, which takes
  // mu_); a call of a disarmed timer finds its generation gone.
  std::shared_ptr<base::Timer> flushLocked();
  // With mu_ held.
  void armLocked();

  base::Clock& clock_;
  BoundedQueue<std::vector<uint8_t>> frames_{kRelayWriteQueue};

  std::mutex mu_;  // guards the fields below; never held across a session call or a timer's Stop
  std::vector<uint8_t> pending_;
  std::shared_ptr<base::Timer> timer_;
  bool armed_ = false;
  uint64_t generation_ = 0;  // which arming a timer call belongs to
  bool closed_ = false;
};

bool RelayBind::core::unregisterLocked(const std::shared_ptr<RelayLeg>& leg) {
  auto it = legs.find(leg->deviceID);
  if (it == legs.end() || it->second != leg) return false;
  legs.erase(it);
  // The address is this leg's unless another peer's leg holds it.
  if (auto at = byAddr.find(leg->addr.ip()); at != byAddr.end() && at->second == leg)
    byAddr.erase(at);
  return true;
}

base::Status RelayBind::RelayLeg::send(std::span<const wireguard::Bytes> datagrams) {
  base::Status result = base::Ok();
  std::shared_ptr<base::Timer> stale;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      return base::Fail(
          base::Wrapf(errRelaySessionEnd, "engine: send to {}: {}", deviceID, errRelaySessionEnd));
    }
    for (const wireguard::Bytes& d : datagrams) {
      if (d.size() > kRelayMaxDatagram) {
        result = base::Failf("engine: send to {}: a datagram of {} bytes cannot be framed",
                             deviceID, d.size());
        break;
      }
      // A datagram that would take the frame past the largest session
      // message starts the next one: the far side reads a message into a
      // buffer of exactly that size. Only the first flush of a call can
      // disarm a timer (arming waits for the end of the call).
      if (!FitsFrame(pending_.size(), d.size())) {
        if (auto t = flushLocked()) stale = std::move(t);
      }
      (void)AppendDatagram(pending_, d);
      if (pending_.size() >= kRelayFlushBytes) {
        if (auto t = flushLocked()) stale = std::move(t);
      }
    }
    // What was appended before a refused datagram still leaves in time.
    if (!pending_.empty()) armLocked();
  }
  if (stale) stale->Stop();
  return result;
}

void RelayBind::RelayLeg::armLocked() {
  // A running timer keeps its deadline, which counts from the frame's
  // first datagram.
  if (armed_) return;
  armed_ = true;
  uint64_t generation = ++generation_;
  std::weak_ptr<RelayLeg> weak = weak_from_this();
  timer_ = clock_.AfterFunc(kRelayFlushInterval, [weak, generation] {
    if (auto leg = weak.lock()) leg->flushOnDeadline(generation);
  });
}

void RelayBind::RelayLeg::flushOnDeadline(uint64_t generation) {
  std::lock_guard lk(mu_);
  if (!armed_ || generation != generation_) return;
  (void)flushLocked();  // this call's own timer: nothing to stop
}

std::shared_ptr<base::Timer> RelayBind::RelayLeg::flushLocked() {
  std::shared_ptr<base::Timer> stale;
  if (armed_) {
    armed_ = false;
    ++generation_;
    stale = std::move(timer_);
  }
  if (pending_.empty() || closed_) return stale;
  // A full queue drops the frame.
  (void)frames_.TryPush(std::exchange(pending_, {}));
  return stale;
}

void RelayBind::RelayLeg::close() {
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    pending_ = {};
    armed_ = false;
    ++generation_;
    timer = std::move(timer_);
  }
  frames_.Close();
  if (timer) timer->Stop();
  (void)session->Close();
}

void RelayBind::RelayLeg::writeLoop() {
  while (auto frame = frames_.Pop()) (void)session->Write(*frame);
}

void RelayBind::RelayLeg::readLoop(core& c) {
  std::vector<uint8_t> buf(kRelayMaxMessage);
  uint64_t oversized = 0;
  for (;;) {
    auto n = session->Read(buf);
    if (!n && base::Is(n.error(), errRelayMessageTooLarge)) {
      // The session dropped the message whole and goes on: one bad message
      // does not cost the peer its leg. Logged once a leg, counted always.
      c.oversizedMessages.fetch_add(1);
      if (++oversized == 1) {
        logsink::Logf(fmt::format(
            "engine: relay leg to {}: dropped a message too large to read ({}); later ones "
            "on this leg are only counted",
            deviceID, n.error()));
      }
      continue;
    }
    if (!n) break;
    // A session that reports more than the buffer holds is not believed.
    auto frame = std::span<const uint8_t>(buf).first(std::min(*n, buf.size()));
    auto datagrams = SplitFrame(frame);
    if (!datagrams) {
      c.framingErrors.fetch_add(1);
      continue;
    }
    for (auto d : *datagrams) {
      // An empty record carries no WireGuard message.
      if (d.empty()) continue;
      // A full inbox drops the datagram.
      (void)c.inbox.TryPush(RelayInbound{addr, std::vector<uint8_t>(d.begin(), d.end())});
    }
  }
  // Retire: the session has ended. No reconnection here; the leg stays gone
  // until the relay is engaged again.
  {
    std::lock_guard lk(c.mu);
    c.unregisterLocked(shared_from_this());
  }
  close();
}

RelayBind::RelayBind(std::shared_ptr<wireguard::Bind> inner, base::Clock& clock)
    : inner_(std::move(inner)), clock_(clock), core_(std::make_shared<core>()) {}

std::shared_ptr<RelayBind> NewRelayBind(std::shared_ptr<wireguard::Bind> inner,
                                        base::Clock& clock) {
  return std::make_shared<RelayBind>(std::move(inner), clock);
}

RelayBind::~RelayBind() {
  std::vector<std::shared_ptr<RelayLeg>> legs;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [id, leg] : core_->legs) legs.push_back(leg);
    core_->legs.clear();
    core_->byAddr.clear();
  }
  for (auto& leg : legs) leg->close();
  tasks_.Wait();
}

void RelayBind::SetDialer(RelayDialer dialer) {
  std::lock_guard lk(core_->mu);
  core_->dialer = std::move(dialer);
}

base::Status RelayBind::Engage(std::string_view device_id) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Wrapf(cause, "engine: engage the relay for {}: {}", device_id, cause));
  };
  const base::IPAddr addr = RelayEndpointFor(device_id).ip();
  // Why no leg for this peer may be registered now (with mu held), or none.
  auto refusalLocked = [&]() -> base::Error {
    if (core_->closed) return errRelayBindClosed;
    if (auto at = core_->byAddr.find(addr); at != core_->byAddr.end()) {
      return base::Wrapf(errRelayAddressInUse, "{}: {} is held by the leg to {}",
                         errRelayAddressInUse, addr, at->second->deviceID);
    }
    return base::Error();
  };
  RelayDialer dialer;
  {
    std::lock_guard lk(core_->mu);
    if (core_->legs.contains(device_id)) return base::Ok();
    if (base::Error why = refusalLocked()) return fail(why);
    dialer = core_->dialer;
  }
  if (!dialer) return fail(errRelayNoDialer);

  base::Result<std::shared_ptr<RelaySession>> session;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRelayDialTimeout, clock_);
    session = dialer(ctx, device_id);
    cancel();
  }
  if (!session) return fail(session.error());
  if (!*session) return fail(base::Error("the relay dialer gave no session"));

  auto leg = std::make_shared<RelayLeg>(std::string(device_id), std::move(*session), clock_);
  bool registered = false;
  base::Error refused;
  {
    std::lock_guard lk(core_->mu);
    if (core_->legs.contains(device_id)) {
      // Another engage registered a leg meanwhile: it stands, this one goes.
    } else if (refused = refusalLocked(); !refused) {
      core_->legs.emplace(leg->deviceID, leg);
      core_->byAddr[leg->addr.ip()] = leg;
      registered = true;
    }
  }
  if (!registered) {
    // Closed here, never started: no task of this leg runs. A Close that
    // ran during the dial has already ended every registered leg, and this
    // session would outlive it otherwise.
    leg->close();
    if (refused) return fail(refused);
    return base::Ok();
  }
  // A Disengage or Close between the registration and here only makes the
  // tasks find the leg closed and end at once.
  tasks_.Go("relay-write", [leg] { leg->writeLoop(); });
  tasks_.Go("relay-read", [leg, c = core_] { leg->readLoop(*c); });
  return base::Ok();
}

void RelayBind::Disengage(std::string_view device_id) {
  std::shared_ptr<RelayLeg> leg;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->legs.find(device_id);
    if (it == core_->legs.end()) return;
    leg = it->second;
    core_->unregisterLocked(leg);
  }
  leg->close();
}

bool RelayBind::Engaged(std::string_view device_id) {
  std::lock_guard lk(core_->mu);
  return core_->legs.contains(device_id);
}

uint64_t RelayBind::FramingErrors() const { return core_->framingErrors.load(); }

uint64_t RelayBind::OversizedMessages() const { return core_->oversizedMessages.load(); }

size_t RelayBind::LegTasks() { return tasks_.Running(); }

base::Result<wireguard::BindOpened> RelayBind::Open(uint16_t port) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->open) return base::Fail(wireguard::ErrBindAlreadyOpen);
  }
  auto opened = inner_->Open(port);
  if (!opened) return opened;
  auto closed = std::make_shared<ClosedSignal>();
  {
    std::lock_guard lk(core_->mu);
    core_->closedCh = closed;
    core_->open = true;
    core_->closed = false;
  }
  opened->receivers.push_back(
      [c = core_, closed](std::span<const wireguard::MutableBytes> bufs, std::span<size_t> sizes,
                          std::span<wireguard::Endpoint> eps) -> base::Result<size_t> {
        for (;;) {
          auto in = c->inbox.Pop([&] { return closed->fired.load(); });
          if (!in) return base::Fail(netio::ErrClosed);
          // Too big for the device's buffer: dropped.
          if (in->data.size() > bufs[0].size()) continue;
          std::ranges::copy(in->data, bufs[0].begin());
          sizes[0] = in->data.size();
          eps[0] = in->from;
          return size_t{1};
        }
      });
  return opened;
}

base::Status RelayBind::Close() {
  std::vector<std::shared_ptr<RelayLeg>> legs;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [id, leg] : core_->legs) legs.push_back(leg);
    core_->legs.clear();
    core_->byAddr.clear();
    if (core_->closedCh) core_->closedCh->fired.store(true);
    core_->closedCh = nullptr;
    core_->open = false;
    core_->closed = true;
  }
  core_->inbox.Wake();
  for (auto& leg : legs) leg->close();
  return inner_->Close();
}

base::Status RelayBind::Send(std::span<const wireguard::Bytes> datagrams,
                             const wireguard::Endpoint& to) {
  const base::AddrPort& dst = to;
  if (!RelayEndpointPrefix().Contains(dst.ip())) return inner_->Send(datagrams, to);
  std::shared_ptr<RelayLeg> leg;
  {
    std::lock_guard lk(core_->mu);
    if (auto it = core_->byAddr.find(dst.ip()); it != core_->byAddr.end()) leg = it->second;
  }
  if (!leg) {
    return base::Fail(base::Wrapf(errRelayNoSession, "engine: send to the relay address {}: {}",
                                  dst, errRelayNoSession));
  }
  return leg->send(datagrams);
}

base::Result<wireguard::Endpoint> RelayBind::ParseEndpoint(std::string_view text) {
  if (auto ap = base::AddrPort::Parse(text); ap && RelayEndpointPrefix().Contains(ap->ip())) {
    return *ap;
  }
  return inner_->ParseEndpoint(text);
}

}  // namespace bindstack
