// The per-road bound.
#include "frontdoor/bound.h"

namespace frontdoor {

std::shared_ptr<BoundedTransport::Slots> BoundedTransport::slotsFor(const std::string& host) {
  std::lock_guard lk(mu_);
  auto& s = hosts_[host];
  if (!s) {
    s = std::make_shared<Slots>();
    s->free = perHost_;
  }
  return s;
}

base::Result<http::Response> BoundedTransport::RoundTrip(http::Request& req) {
  std::shared_ptr<Slots> s = slotsFor(req.url.host);
  std::unique_lock lk(s->mu);
  if (s->free > 0) {
    --s->free;
    lk.unlock();
  } else {
    // The caller's going away wakes the waiters (each looks again). The
    // hook is set and removed outside the lock: it runs at once when the
    // context has already ended, and it takes the lock itself.
    lk.unlock();
    auto wake = req.ctx.OnDone([s] {
      std::lock_guard g(s->mu);
      s->freed.notify_all();
    });
    lk.lock();
    s->freed.wait(lk, [&] { return s->free > 0 || req.ctx.Done(); });
    bool got = s->free > 0;
    if (got) --s->free;
    lk.unlock();
    wake.Reset();
    if (!got) return base::Fail(req.ctx.Err());
  }
  auto res = inner_->RoundTrip(req);
  lk.lock();
  ++s->free;
  lk.unlock();
  s->freed.notify_one();
  return res;
}

}  // namespace frontdoor
