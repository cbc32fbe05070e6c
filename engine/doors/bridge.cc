// The TCP bridge: accepting, dialing the far side and splicing both ways
// with half-close, the activity stamps, and the flow table the drain and
// the engine read.
#include "engine/doors/bridge.h"

#include <array>

#include <fmt/format.h>

#include "engine/doors/bridge_flow.h"
#include "netio/kernel.h"
#include "netstack/keepalive.h"

namespace engine {

namespace {

base::IPAddr remoteIP(const netio::Conn& c) {
  auto ap = base::AddrPort::Parse(c.RemoteAddr().String());
  return ap ? ap->ip().Unmap() : base::IPAddr();
}

}  // namespace

TcpBridge::TcpBridge(std::string what, int local_port, BridgeDial dial, bool far_is_http,
                     std::shared_ptr<netio::Listener> l, LineLogger logger, BridgeTimings t)
    : what_(std::move(what)),
      localPort_(local_port),
      dial_(std::move(dial)),
      farIsHTTP_(far_is_http),
      listener_(std::move(l)),
      logger_(std::move(logger)),
      timings_(t),
      clock_(t.clock ? *t.clock : base::SystemClock()),
      clockBase_(clock_.Now()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

TcpBridge::~TcpBridge() {
  (void)cut();
  // The tasks use the bridge through plain pointers, so its members must not go away until they
  // have all ended; the cut before this is there to end them.
  tasks_.Wait();
}

base::Result<std::shared_ptr<TcpBridge>> TcpBridge::make(std::string what,
                                                         std::shared_ptr<netio::Listener> l,
                                                         int local_port, LineLogger logger,
                                                         BridgeDial dial, bool far_is_http,
                                                         BridgeTimings t) {
  std::shared_ptr<TcpBridge> b(new TcpBridge(std::move(what), local_port, std::move(dial),
                                             far_is_http, std::move(l), std::move(logger), t));
  // Counted before the task starts, so that running_ cannot read zero while the accept loop is
  // about to begin. acceptLoop gives the count back when it ends, or the failure path below does
  // if it never ran.
  b->running_.Add();
  // The task gets a plain pointer: a shared_ptr would keep the bridge alive from inside its own
  // task, and the destructor that stops the task would not run.
  if (auto st = b->tasks_.Go("bridge-accept", [p = b.get()] { p->acceptLoop(); }); !st) {
    b->running_.Done();
    (void)b->cut();
    return base::Fail(base::Wrapf(st.error(), "bridge for {}: {}", b->what_, st.error()));
  }
  return b;
}

base::Result<std::shared_ptr<TcpBridge>> startBridge(std::string what,
                                                     std::shared_ptr<netio::Listener> l,
                                                     int local_port, LineLogger logger,
                                                     BridgeDial dial, BridgeTimings t) {
  return TcpBridge::make(std::move(what), std::move(l), local_port, std::move(logger),
                         std::move(dial), false, t);
}

// Differs from startBridge in the flag alone: when the dial fails, the accepted connection gets an
// answer through answerUnreached before it is closed.
base::Result<std::shared_ptr<TcpBridge>> startHTTPBridge(std::string what,
                                                         std::shared_ptr<netio::Listener> l,
                                                         int local_port, LineLogger logger,
                                                         BridgeDial dial, BridgeTimings t) {
  return TcpBridge::make(std::move(what), std::move(l), local_port, std::move(logger),
                         std::move(dial), true, t);
}

int64_t TcpBridge::now() const { return stampOn(clock_, clockBase_); }

void TcpBridge::logf(std::string_view msg) {
  if (quiet_.load() || ctx_.Done() || !logger_) return;
  logger_(fmt::format("bridge for {}: {}", what_, msg));
}

void TcpBridge::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) {
      bool stopping;
      {
        std::lock_guard lk(mu_);
        stopping = stopping_;
      }
      // While stopping, a failed accept is expected and not logged. In either case the loop ends;
      // there is no retry.
      if (!stopping) logf(fmt::format("accept: {}", c.error()));
      base::Status st = base::Ok();
      {
        std::lock_guard lk(mu_);
        // listenerClosed_ makes sure the listener is closed once, whoever comes first. The result
        // is logged after mu_ is released, so the logger does not run under the lock.
        if (!listenerClosed_) {
          listenerClosed_ = true;
          st = listener_->Close();
        }
      }
      if (!st) logf(fmt::format("close listener after accept failure: {}", st.error()));
      break;
    }
    if (!serve(*c)) break;
  }
  // Ends the accept loop's own count alone; flows already accepted go on and hold counts of their
  // own.
  running_.Done();
}

// Returns false when the bridge is stopping, which ends the accept loop. A connection refused for
// the cap or for want of a task returns true, so accepting goes on.
bool TcpBridge::serve(const std::shared_ptr<netio::Conn>& conn) {
  auto f = std::make_shared<Flow>();
  f->conns.push_back(conn);
  f->from = remoteIP(*conn);
  bool stopping = false, capped = false, logCap = false;
  {
    // The stop check, the cap check and the insertion share one lock. Split up, a flow could enter
    // the table after a stop had gone through it.
    std::lock_guard lk(mu_);
    if (stopping_) {
      stopping = true;
    } else if (flows_.size() >= timings_.maxFlows) {
      capped = true;
      // Logs the first refusal of a run. With maxFlows 2 and two flows live, the third connection
      // is refused and logged and the fourth refused silently; once a flow has ended and a new one
      // is admitted, atCap_ is false and the next refusal is logged again.
      logCap = !atCap_;
      atCap_ = true;
    } else {
      atCap_ = false;
      flows_.insert(f);
      running_.Add();
    }
  }
  if (stopping || capped) {
    closeQuietly(conn);
    if (logCap) {
      logf(fmt::format("refused {}: {} connections already (more are refused until one ends)",
                       conn->RemoteAddr().String(), timings_.maxFlows));
    }
    return !stopping;
  }
  if (auto st = netstack::keepaliveIfOverlay(conn); !st) logf(fmt::format("{}", st.error()));
  auto st = tasks_.Go("bridge-flow", [this, f] {
    handle(f);
    unregister(f);
  });
  if (!st) {
    logf(fmt::format("refused {}: {}", conn->RemoteAddr().String(), st.error()));
    closeQuietly(conn);
    // The task that would have unregistered the flow never ran, so its table entry and count are
    // given back here.
    unregister(f);
  }
  return true;
}

void TcpBridge::unregister(const std::shared_ptr<Flow>& f) {
  {
    std::lock_guard lk(mu_);
    // A flow already gone from the table must not reach Done() again, or running_ would drop below
    // the number of flows still live.
    if (flows_.erase(f) == 0) return;
  }
  running_.Done();
}

void TcpBridge::handle(const std::shared_ptr<Flow>& f) {
  // A child of ctx_, so the dial ends at the timeout or when the whole bridge is cancelled,
  // whichever comes first.
  auto [dctx, dcancel] = base::WithTimeout(ctx_, timings_.dialTimeout, clock_);
  std::shared_ptr<netio::Conn> accepted;
  {
    // A cut may have ended the flow before this task ran: its connection
    // is closed and the list empty.
    std::lock_guard lk(mu_);
    if (!f->ended && !f->conns.empty()) {
      accepted = f->conns.front();
      // Stored under mu_ along with the ended check, so that whoever ends the flow afterwards
      // finds a cancel that stops the dial in progress.
      f->cancel = dcancel;
    }
  }
  if (!accepted) {
    dcancel();
    return;
  }
  auto far = dial_(dctx, accepted);
  f->dialing.store(false);
  if (!far) {
    logf(fmt::format("dial: {}", far.error()));
    // Has to come before the close below, while the caller can still be written to.
    if (farIsHTTP_) answerUnreached(accepted, far.error());
    dcancel();
    closeQuietly(accepted);
    return;
  }
  std::shared_ptr<netio::Conn> farc = *far;
  // False means the flow was ended during the dial. The far connection was not in conns then, so
  // nobody else could have closed it.
  if (!adoptFar(f, farc)) {
    closeQuietly(farc);
    dcancel();
    closeQuietly(accepted);
    return;
  }
  base::WaitGroup both;
  both.Add(2);
  // A direction whose task cannot be started is counted done at once;
  // closing both ends the direction already running.
  int missing = 0;
  base::Status st = tasks_.Go("bridge-up", [&, f] {
    splice(farc, accepted, f->up);
    both.Done();
  });
  if (!st) {
    missing = 2;
  } else {
    st = tasks_.Go("bridge-down", [&, f] {
      splice(accepted, farc, f->down);
      both.Done();
    });
    if (!st) missing = 1;
  }
  if (missing > 0) {
    logf(fmt::format("{}", st.error()));
    closeQuietly(farc);
    closeQuietly(accepted);
    for (int i = 0; i < missing; ++i) both.Done();
  }
  // Both tasks hold farc, accepted and both by reference to this frame, so returning before they
  // finish would leave them with dangling references.
  both.Wait();
  closeQuietly(farc);
  dcancel();
  closeQuietly(accepted);
}

// Copies one direction until src ends or something fails. The two endings differ: end of stream
// half-closes dst and lets the other direction run on, while an error closes both connections,
// which also frees the other direction from a blocked Read.
void TcpBridge::splice(const std::shared_ptr<netio::Conn>& dst,
                       const std::shared_ptr<netio::Conn>& src, std::atomic<int64_t>& stamp) {
  std::array<char, 32 * 1024> buf;
  base::Error err;
  for (;;) {
    auto n = src->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    // Stamped when bytes arrive, before the write, so time spent blocked in Write does not count
    // as fresh activity.
    stamp.store(now());
    if (auto w = dst->Write(buf.data(), *n); !w) {
      err = w.error();
      break;
    }
  }
  if (err) {
    // A connection closed under us is the other direction's or a drain's
    // doing, not news.
    if (!base::Is(err, netio::ErrClosed)) {
      logf(fmt::format("splice {} -> {}: {}", src->RemoteAddr().String(),
                       dst->RemoteAddr().String(), err));
    }
    closeQuietly(src);
    closeQuietly(dst);
    return;
  }
  // Passes the end of stream on: a client that sends its request and shuts down its sending side
  // can still receive the whole reply through the other splice.
  if (auto st = netio::HalfClose(dst); !st && !base::Is(st.error(), netio::ErrClosed)) {
    logf(fmt::format("half-close {}: {}", dst->RemoteAddr().String(), st.error()));
  }
}

bool TcpBridge::adoptFar(const std::shared_ptr<Flow>& f, const std::shared_ptr<netio::Conn>& far) {
  if (auto st = netstack::keepaliveIfOverlay(far); !st) logf(fmt::format("{}", st.error()));
  // Checking ended and adding the connection under one lock leaves no gap: a flow ended earlier
  // makes this return false, and one ended later already has far in its list.
  std::lock_guard lk(mu_);
  if (f->ended) return false;
  f->conns.push_back(far);
  return true;
}

size_t TcpBridge::liveCount() {
  std::lock_guard lk(mu_);
  // Flows are inserted before their dial, so those still dialing are counted too.
  return flows_.size();
}

size_t TcpBridge::liveFrom(const base::IPAddr& addr) {
  base::IPAddr want = addr.Unmap();
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& f : flows_) {
    if (f->from.IsValid() && f->from == want) ++n;
  }
  return n;
}

}  // namespace engine
