// The queue lane: prefixes, Take, the routing transport with its resend,
// the fallback dial and the health probe.
#include "upstream/lane.h"

#include <cerrno>

#include "base/text.h"
#include "netio/kernel.h"

namespace upstream {
namespace {

// The lane mark a taken request carries: the backend it would have gone to.
struct LaneMark {
  std::string backend;
};

// Strips every trailing slash: "/a//" becomes "/a", and "/" becomes empty. Covers depends on this
// form, because it looks for the slash in the byte right after the prefix.
std::string TrimSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// A request may be sent twice only if sending it again consumes no body and its method is
// read-only. A POST is refused even when its body is empty.
bool Replayable(const http::Request& r) {
  bool no_body = !r.body || r.content_length == 0;
  return no_body && (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS");
}

}  // namespace

base::Status CheckLanePrefix(std::string_view prefix) {
  std::string q = base::Quote(prefix);
  if (!prefix.starts_with('/')) return base::Failf("queue lane prefix {} does not start with /", q);
  std::string trimmed = TrimSlashes(std::string(prefix));
  if (trimmed.empty())
    return base::Failf("queue lane prefix {} names no segment; it would take every path", q);
  if (trimmed.find_first_of("?# \t\r\n%") != std::string::npos) {
    return base::Failf("queue lane prefix {} is not a plain path", q);
  }
  std::string_view rest = std::string_view(trimmed).substr(1);
  // Trailing slashes are already gone, so an empty segment comes from a doubled slash: "/a//b"
  // yields "a", then "", and fails there. The last segment is checked before the loop ends.
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") {
      return base::Failf("queue lane prefix {} has an empty or dot segment", q);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Lane::Lane(int port, std::vector<std::string> prefixes, Logf logf, LaneSettings settings)
    : port_(port),
      addr_(fmt::format("127.0.0.1:{}", port)),
      logf_(std::move(logf)),
      settings_(std::move(settings)) {
  // Prefixes are trimmed but not validated here. "/" would become empty and make Covers match
  // every path starting with a slash, the case CheckLanePrefix rejects.
  for (auto& p : prefixes) prefixes_.push_back(TrimSlashes(std::move(p)));
  if (!logf_) logf_ = [](std::string) {};
  if (!settings_.clock) settings_.clock = &base::SystemClock();
  if (!settings_.dial) {
    settings_.dial = [](const base::Context& ctx, std::string_view network,
                        std::string_view address) { return netio::Dial(ctx, network, address); };
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  verdict_ = std::make_shared<Verdict>(Verdict{ctx, cancel});
}

std::shared_ptr<Lane> Lane::New(int port, std::vector<std::string> prefixes, Logf logf,
                                LaneSettings settings) {
  // Port 0 means there is no lane, so callers must be ready for a null pointer.
  if (port == 0) return nullptr;
  std::shared_ptr<Lane> lane(
      new Lane(port, std::move(prefixes), std::move(logf), std::move(settings)));
  // The lane owns the transport, which owns the dial closure. A shared pointer in that closure
  // would form a cycle and the lane would never be freed.
  std::weak_ptr<Lane> weak = lane;
  http::TransportConfig tc;
  // Each request has to dial anew, since Dial chooses between lane and backend per request. A
  // pooled connection would carry an earlier choice over to later requests.
  tc.disable_keep_alives = true;
  tc.dial_timeout = base::Duration{0};  // the lane's dial sets its own limits
  tc.dial = [weak](const base::Context& ctx, std::string_view,
                   std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto l = weak.lock();
    if (!l) return base::Failf("queue lane: closed");
    return l->Dial(ctx);
  };
  lane->transport_ = http::Transport::New(std::move(tc));
  return lane;
}

// Matches whole segments only: prefix "/queue" covers "/queue" and "/queue/x" but not "/queues".
bool Lane::Covers(std::string_view path) const {
  for (const auto& p : prefixes_) {
    if (path == p) return true;
    if (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/') return true;
  }
  return false;
}

bool Lane::Take(http::ProxyRequest& pr) const {
  if (!Covers(pr.in.url.path)) return false;
  // The backend host must be saved before the next statement overwrites it. Dial and RoundTrip
  // read it back from the context to fall back or resend.
  pr.out.ctx = base::WithValue<LaneMark>(
      pr.out.ctx, std::make_shared<const LaneMark>(LaneMark{pr.out.url.host}));
  pr.out.url.host = addr_;
  return true;
}

std::shared_ptr<Lane::Verdict> Lane::CurrentVerdict() const {
  std::lock_guard lk(verdict_mu_);
  return verdict_;
}

// A cancelled context stays cancelled, so a lane that recovers needs a new verdict for later
// requests to be tied to.
void Lane::FreshVerdict() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::lock_guard lk(verdict_mu_);
  verdict_ = std::make_shared<Verdict>(Verdict{ctx, cancel});
}

void Lane::EndVerdict() { CurrentVerdict()->cancel(); }

base::Result<std::shared_ptr<netio::Conn>> Lane::DialWithin(const base::Context& ctx,
                                                            const std::string& addr,
                                                            base::Duration limit) {
  auto [dctx, cancel] = base::WithTimeout(ctx, limit, *settings_.clock);
  auto c = settings_.dial(dctx, "tcp", addr);
  cancel();
  return c;
}

// Tries the lane first and the request's backend second. While the lane is wedged it is skipped
// altogether: it still accepts connections, so a dial would succeed and the request would then
// hang.
base::Result<std::shared_ptr<netio::Conn>> Lane::Dial(const base::Context& ctx) {
  auto mark = ctx.Value<LaneMark>();
  std::string backend = mark ? mark->backend : "";
  if (wedged_.load()) {
    if (backend.empty())
      return base::Failf("queue lane {} is wedged and the request names no backend", addr_);
    ++fallbacks_;
    return DialWithin(ctx, backend, settings_.fallback_dial_timeout);
  }
  auto lane = DialWithin(ctx, addr_, settings_.dial_timeout);
  if (!lane) {
    if (backend.empty() || ctx.Done()) return lane;
    ++fallbacks_;
    // The exchange lets only the first of several failing dials log the change. The flag stays set
    // until a lane dial succeeds.
    if (!down_.exchange(true)) {
      Log(fmt::format("queue lane: {}: {}; its paths go to {} until it answers", addr_,
                      lane.error(), backend));
    }
    auto back = DialWithin(ctx, backend, settings_.fallback_dial_timeout);
    if (back) return back;
    return std::unexpected(base::Wrapf(back.error(), "queue lane {}: {}; fallback: {}", addr_,
                                       lane.error(), back.error()));
  }
  if (down_.exchange(false))
    Log(fmt::format("queue lane: {} answers again; its paths go to it", addr_));
  return lane;
}

// Routes the requests the lane took, resending replayable ones that broke
// at the lane to their backend.
class Lane::Tripper : public http::RoundTripper {
 public:
  Tripper(std::shared_ptr<Lane> lane, std::shared_ptr<http::RoundTripper> base)
      : lane_(std::move(lane)), base_(std::move(base)) {}

  base::Result<http::Response> RoundTrip(http::Request& req) override {
    auto mark = req.ctx.Value<LaneMark>();
    if (!mark) return base_->RoundTrip(req);
    // These requests get a single attempt. The transport's Dial can still choose the backend while
    // connecting, but a failure after that goes back to the caller.
    if (!Replayable(req) || lane_->Wedged()) return lane_->transport_->RoundTrip(req);

    // The attempt gets a child context, so ending the verdict cancels it without cancelling the
    // caller's own request, whose context the resend still needs.
    auto [ctx, cancel] = base::WithCancel(req.ctx);
    auto verdict = lane_->CurrentVerdict();
    auto tie = verdict->ctx.OnDone(cancel);
    http::Request lreq = req.WithContext(ctx);
    auto res = lane_->transport_->RoundTrip(lreq);
    // Once the round trip has returned, the verdict must no longer cancel it: a response already
    // being passed on cannot be resent.
    tie.Reset();
    if (!res) {
      cancel();
      // If the caller itself gave up, the error is returned and nothing is resent.
      if (req.ctx.Done() || mark->backend.empty()) return res;
      ++lane_->resent_;
      http::Request again = req;
      again.url.host = mark->backend;
      auto back = base_->RoundTrip(again);
      if (back) back->request = &req;
      return back;
    }
    // Cancelling waits until the body is closed, because the body is still read under this context
    // after the return.
    res->body = std::make_shared<http::CancelOnCloseBody>(res->body, cancel);
    // The response must point at the caller's request, as lreq is a local that dies on return.
    res->request = &req;
    return res;
  }

 private:
  std::shared_ptr<Lane> lane_;
  std::shared_ptr<http::RoundTripper> base_;
};

std::shared_ptr<http::RoundTripper> Lane::RoundTripper(std::shared_ptr<http::RoundTripper> base) {
  if (!base) base = http::DefaultTransport();
  return std::make_shared<Tripper>(shared_from_this(), std::move(base));
}

// Blocks until ctx is done, asking the lane once per tick. An answer or a refused connection
// resets the misses and lifts the wedge; other failures count towards it.
void Lane::Probe(const base::Context& ctx) {
  base::Clock& clock = *settings_.clock;
  http::TransportConfig tc;
  tc.disable_keep_alives = true;
  tc.dial_timeout = base::Duration{0};  // the ask's own limit covers the dial
  // Bypasses Lane::Dial, which refuses unmarked requests while the lane is wedged and would keep
  // the probe from ever seeing it recover.
  tc.dial = settings_.dial;
  auto transport = http::Transport::New(std::move(tc));
  int misses = 0;
  base::SteadyTime tick = clock.Now() + settings_.health_every;
  for (;;) {
    // Wait for the next tick (ticks missed while asking are dropped).
    {
      base::Duration wait = tick - clock.Now();
      if (wait.count() > 0 && !base::Sleep(ctx, wait, clock)) break;
      if (ctx.Done()) break;
    }
    auto now = clock.Now();
    // With a 10 s period, a tick at 10 and now at 35, tick moves to 30: one overdue ask runs at
    // once, and the next is due at 40.
    tick += settings_.health_every;
    while (tick + settings_.health_every <= now) tick += settings_.health_every;

    auto [actx, cancel] = base::WithTimeout(ctx, settings_.health_timeout, clock);
    auto req = http::NewRequest("GET", http::URL{"http", "", addr_, "/health"});
    http::Client client(transport);
    auto res = client.Do(actx, req);
    if (res) (void)res->body->Close();  // any answer counts; its body is not read
    cancel();
    // Cancelling ctx also makes the ask fail, so this is checked before the failure could count as
    // a miss.
    if (ctx.Done()) break;
    if (res) {
      if (wedged_.exchange(false)) {
        FreshVerdict();
        Log(fmt::format("queue lane: {} answers again; its paths go to it", addr_));
      }
      misses = 0;
      continue;
    }
    if (netio::ErrnoOf(res.error()) == ECONNREFUSED) {
      // A lane that is not listening is the dial's fallback to handle.
      if (wedged_.exchange(false)) FreshVerdict();
      misses = 0;
      continue;
    }
    ++misses;
    // Misses must be consecutive. With wedged_after at 3, the third one in a row trips this, and
    // further misses do not log or cancel again.
    if (misses >= settings_.wedged_after && !wedged_.load()) {
      // Set before the verdict ends, so that requests arriving after the cancellation go straight
      // to the backend.
      wedged_.store(true);
      Log(fmt::format(
          "queue lane: {} takes connections but answered none of {} asks in {} each ({}); its "
          "paths go to the backend until it answers",
          addr_, misses, base::FormatDuration(settings_.health_timeout), res.error()));
      // Every replayable request now in flight to the lane is cancelled
      // and sent again to its backend.
      EndVerdict();
    }
  }
  transport->CloseIdleConnections();
}

}  // namespace upstream
