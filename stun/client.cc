// Query with retransmission, Discover over a server list, and Deliver.
#include "stun/client.h"

#include <fmt/format.h>

namespace stun {

// Asks STUN servers for the caller's observed address, resending until an answer comes. Query
// files a slot under a fresh transaction id, sends, and sleeps on the slot; Deliver, called with
// each received datagram, finds the slot by id, fills it and wakes the query. The table and each
// slot have their own lock, and neither is taken while the other is held.
Option WithClock(base::Clock& clock) {
  // Only the address is kept, so the clock must outlive the client.
  return [&clock](Client& c) { c.clock_ = &clock; };
}
Option WithInitialTimeout(base::Duration d) {
  return [d](Client& c) { c.initialTimeout_ = d; };
}
Option WithAttempts(int n) {
  return [n](Client& c) { c.attempts_ = n; };
}

Client::Client(SendFunc send, const std::vector<Option>& opts) : send_(std::move(send)) {
  // Options run after the members have their defaults, in list order, so the later of two of a
  // kind wins.
  for (const auto& o : opts) o(*this);
}

namespace {

base::Result<base::AddrPort> observedAddress(const Message& m, const base::AddrPort& server) {
  if (m.Type == kBindingError) return base::Failf("stun: {} refused the binding request", server);
  if (m.Type == kBindingSuccess) {
    if (m.MappedAddress.IsValid()) return m.MappedAddress;
    return base::Failf("stun: {} answered without a mapped address", server);
  }
  return base::Failf("stun: {} answered with message type {:#06x}, want a binding response", server,
                     m.Type);
}

}  // namespace

base::Result<base::AddrPort> Client::Query(const base::Context& ctx, const base::AddrPort& server) {
  auto id = NewTransactionID();
  if (!id) return std::unexpected(id.error());
  const auto request = MarshalRequest(*id);

  auto slot = std::make_shared<Slot>();
  {
    // Filed before the first send, so even an immediate answer finds its slot.
    std::lock_guard lk(mu_);
    pending_[*id] = slot;
  }
  // Clears the entry on every return path. A Deliver that already holds the slot keeps it alive
  // through its shared pointer.
  struct Unregister {
    Client* c;
    TransactionID id;
    ~Unregister() {
      std::lock_guard lk(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, *id};

  bool ended = false;
  auto reg = ctx.OnDone([&] {
    // Taking the slot's lock keeps the end from slipping in between the waiter's test and its
    // sleep, where the wake would be lost.
    std::lock_guard lk(slot->mu);
    ended = true;
    slot->cv.notify_all();
  });

  // By default the waits are 500, 1000 and 2000 ms, so a silent server costs 3.5 s. Resends keep
  // the id, so a late answer to an earlier send still counts.
  base::Duration wait = initialTimeout_;
  for (int attempt = 0; attempt < attempts_; ++attempt, wait *= 2) {
    if (auto sent = send_(request, server); !sent) {
      return base::Fail(base::Wrapf(sent.error(), "stun: send to {}: {}", server, sent.error()));
    }
    std::unique_lock lk(slot->mu);
    clock_->WaitFor(lk, slot->cv, wait, [&] { return ended || slot->answer.has_value(); });
    // Tested before ended, so an answer that arrives together with the cancellation wins.
    if (slot->answer) return observedAddress(*slot->answer, server);
    if (ended) {
      lk.unlock();
      base::Error why = ctx.Err();
      return base::Fail(base::Wrapf(why, "stun: {}: {}", server, why));
    }
  }
  return base::Failf("stun: {} did not answer {} requests", server, attempts_);
}

base::Result<base::AddrPort> Client::Discover(const base::Context& ctx,
                                              const std::vector<base::AddrPort>& servers) {
  if (servers.empty()) return base::Failf("stun: no servers to ask");
  std::vector<base::Error> failures;
  for (const auto& server : servers) {
    auto got = Query(ctx, server);
    if (got) return got;
    failures.push_back(got.error());
    // Without this, each remaining server would still be sent a request, because Query sends
    // before it looks at ended.
    if (ctx.Done()) break;
  }
  base::Error all = base::Join(failures);
  return base::Fail(base::Wrapf(all, "stun: no server answered: {}", all));
}

void Client::Deliver(std::span<const uint8_t> datagram) {
  auto m = Parse(datagram);
  if (!m) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(m->TransactionID);
    if (it == pending_.end()) return;
    slot = it->second;
  }
  std::lock_guard lk(slot->mu);
  if (slot->answer) return;  // one slot: a second answer is dropped
  slot->answer = *m;
  slot->cv.notify_all();
}

size_t Client::Pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

}  // namespace stun
