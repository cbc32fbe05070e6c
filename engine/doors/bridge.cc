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
  tasks_.Wait();
}

std::shared_ptr<TcpBridge> TcpBridge::make(std::string what, std::shared_ptr<netio::Listener> l, int local_port,
                                           LineLogger logger, BridgeDial dial, bool far_is_http, BridgeTimings t) {
  std::shared_ptr<TcpBridge> b(
      new TcpBridge(std::move(what), local_port, std::move(dial), far_is_http, std::move(l), std::move(logger), t));
  b->running_.Add();
  b->tasks_.Go("bridge-accept", [p = b.get()] { p->acceptLoop(); });
  return b;
}

std::shared_ptr<TcpBridge> startBridge(std::string what, std::shared_ptr<netio::Listener> l, int local_port,
                                       LineLogger logger, BridgeDial dial, BridgeTimings t) {
  return TcpBridge::make(std::move(what), std::move(l), local_port, std::move(logger), std::move(dial), false, t);
}

std::shared_ptr<TcpBridge> startHTTPBridge(std::string what, std::shared_ptr<netio::Listener> l, int local_port,
                                           LineLogger logger, BridgeDial dial, BridgeTimings t) {
  return TcpBridge::make(std::move(what), std::move(l), local_port, std::move(logger), std::move(dial), true, t);
}

int64_t TcpBridge::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - clockBase_).count() + 1;
}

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
      if (!stopping) logf(fmt::format("accept: {}", c.error()));
      base::Status st = base::Ok();
      {
        std::lock_guard lk(mu_);
        if (!listenerClosed_) {
          listenerClosed_ = true;
          st = listener_->Close();
        }
      }
      if (!st) logf(fmt::format("close listener after accept failure: {}", st.error()));
      break;
    }
    std::shared_ptr<netio::Conn> conn = *c;
    auto f = std::make_shared<Flow>();
    f->conns.push_back(conn);
    f->from = remoteIP(*conn);
    bool refused = false;
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        refused = true;
      } else {
        flows_.insert(f);
        running_.Add();
      }
    }
    if (refused) {
      closeQuietly(conn);
      break;
    }
    if (auto st = netstack::keepaliveIfOverlay(conn); !st) logf(fmt::format("{}", st.error()));
    tasks_.Go("bridge-flow", [this, f] {
      handle(f);
      unregister(f);
    });
  }
  running_.Done();
}

void TcpBridge::unregister(const std::shared_ptr<Flow>& f) {
  {
    std::lock_guard lk(mu_);
    if (flows_.erase(f) == 0) return;
  }
  running_.Done();
}

void TcpBridge::handle(const std::shared_ptr<Flow>& f) {
  std::shared_ptr<netio::Conn> accepted = f->conns.front();
  auto [dctx, dcancel] = base::WithTimeout(ctx_, timings_.dialTimeout, clock_);
  {
    std::lock_guard lk(mu_);
    f->cancel = dcancel;
  }
  auto far = dial_(dctx, accepted);
  f->dialing.store(false);
  if (!far) {
    logf(fmt::format("dial: {}", far.error()));
    if (farIsHTTP_) answerUnreached(accepted, far.error());
    dcancel();
    closeQuietly(accepted);
    return;
  }
  std::shared_ptr<netio::Conn> farc = *far;
  if (!adoptFar(f, farc)) {
    closeQuietly(farc);
    dcancel();
    closeQuietly(accepted);
    return;
  }
  base::WaitGroup both;
  both.Add(2);
  tasks_.Go("bridge-up", [&, f] {
    splice(farc, accepted, f->up);
    both.Done();
  });
  tasks_.Go("bridge-down", [&, f] {
    splice(accepted, farc, f->down);
    both.Done();
  });
  both.Wait();
  closeQuietly(farc);
  dcancel();
  closeQuietly(accepted);
}

void TcpBridge::splice(const std::shared_ptr<netio::Conn>& dst, const std::shared_ptr<netio::Conn>& src,
                       std::atomic<int64_t>& stamp) {
  std::array<char, 32 * 1024> buf;
  base::Error err;
  for (;;) {
    auto n = src->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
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
      logf(fmt::format("splice {} -> {}: {}", src->RemoteAddr().String(), dst->RemoteAddr().String(), err));
    }
    closeQuietly(src);
    closeQuietly(dst);
    return;
  }
  if (auto st = netio::HalfClose(dst); !st && !base::Is(st.error(), netio::ErrClosed)) {
    logf(fmt::format("half-close {}: {}", dst->RemoteAddr().String(), st.error()));
  }
}

bool TcpBridge::adoptFar(const std::shared_ptr<Flow>& f, const std::shared_ptr<netio::Conn>& far) {
  if (auto st = netstack::keepaliveIfOverlay(far); !st) logf(fmt::format("{}", st.error()));
  std::lock_guard lk(mu_);
  if (f->ended) return false;
  f->conns.push_back(far);
  return true;
}

size_t TcpBridge::liveCount() {
  std::lock_guard lk(mu_);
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
