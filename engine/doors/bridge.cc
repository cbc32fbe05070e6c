// The TCP bridge: accepting, dialing, splicing with half-close, activity
// stamps, draining with idle detection, the unreached 502, direct dials,
// and the stable loopback ports.
#include "engine/doors/bridge.h"

#include <array>

#include <fmt/format.h>

#include "base/encoding.h"
#include "http/header.h"
#include "netio/kernel.h"
#include "netstack/keepalive.h"
#include "upstream/outcome.h"

namespace engine {

struct tcpBridge::flow {
  // The accepted connection first (when there is one), then the far side.
  std::vector<std::shared_ptr<netio::Conn>> conns;
  bool ended = false;  // the list was taken; nothing may be added
  base::CancelFunc cancel;
  base::IPAddr from;  // the accepted connection's remote address, unmapped
  std::atomic<bool> dialing{true};
  std::atomic<int64_t> up{0};    // last write toward the far side
  std::atomic<int64_t> down{0};  // last write toward the local side
  std::function<void()> done;    // direct dials: releases the flow
  std::once_flag doneOnce;

  void release() {
    std::function<void()> fn;
    std::call_once(doneOnce, [&] { fn = std::move(done); });
    if (fn) fn();
  }
};

namespace {

// The connection a direct dial hands out: the far side, with the flow's
// stamps kept on every read and write.
class flowConn final : public netio::WrappedConn {
 public:
  flowConn(std::shared_ptr<netio::Conn> inner, std::shared_ptr<tcpBridge::flow> f, std::function<int64_t()> now)
      : netio::WrappedConn(std::move(inner)), flow_(std::move(f)), now_(std::move(now)) {}
  ~flowConn() override { (void)Close(); }

  base::Result<size_t> Read(void* buf, size_t len) override {
    auto n = inner()->Read(buf, len);
    if (n && *n > 0) flow_->down.store(now_());
    return n;
  }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    if (len > 0) flow_->up.store(now_());
    return inner()->Write(buf, len);
  }
  using netio::Conn::Write;
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Fail(netio::ErrClosed);
    auto st = inner()->Close();
    flow_->release();
    return st;
  }

 private:
  std::shared_ptr<tcpBridge::flow> flow_;
  std::function<int64_t()> now_;
  std::atomic<bool> closed_{false};
};

base::IPAddr remoteIP(const netio::Conn& c) {
  auto ap = base::AddrPort::Parse(c.RemoteAddr().String());
  return ap ? ap->ip().Unmap() : base::IPAddr();
}

void closeQuietly(const std::shared_ptr<netio::Conn>& c) {
  if (c) (void)c->Close();
}

// Whether buf holds the head of an HTTP request: a request line of three
// words ending in an HTTP version, and the blank line after the header.
bool holdsRequestHead(std::string_view buf) {
  size_t eol = buf.find("\r\n");
  if (eol == std::string_view::npos || buf.find("\r\n\r\n") == std::string_view::npos) return false;
  std::string_view line = buf.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == sp1) return false;
  return line.substr(sp2 + 1).starts_with("HTTP/1.");
}

}  // namespace

tcpBridge::tcpBridge(std::string what, int local_port, bridgeDial dial, bool far_is_http,
                     std::shared_ptr<netio::Listener> l, lineLogger logger, bridgeTimings t)
    : what_(std::move(what)),
      localPort_(local_port),
      dial_(std::move(dial)),
      farIsHTTP_(far_is_http),
      listener_(std::move(l)),
      logger_(std::move(logger)),
      timings_(t),
      clockBase_(std::chrono::steady_clock::now()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

tcpBridge::~tcpBridge() {
  (void)cut();
  tasks_.Wait();
}

std::shared_ptr<tcpBridge> tcpBridge::make(std::string what, std::shared_ptr<netio::Listener> l, int local_port,
                                           lineLogger logger, bridgeDial dial, bool far_is_http, bridgeTimings t) {
  std::shared_ptr<tcpBridge> b(
      new tcpBridge(std::move(what), local_port, std::move(dial), far_is_http, std::move(l), std::move(logger), t));
  b->running_.Add();
  b->tasks_.Go("bridge-accept", [p = b.get()] { p->acceptLoop(); });
  return b;
}

std::shared_ptr<tcpBridge> startBridge(std::string what, std::shared_ptr<netio::Listener> l, int local_port,
                                       lineLogger logger, bridgeDial dial, bridgeTimings t) {
  return tcpBridge::make(std::move(what), std::move(l), local_port, std::move(logger), std::move(dial), false, t);
}

std::shared_ptr<tcpBridge> startHTTPBridge(std::string what, std::shared_ptr<netio::Listener> l, int local_port,
                                           lineLogger logger, bridgeDial dial, bridgeTimings t) {
  return tcpBridge::make(std::move(what), std::move(l), local_port, std::move(logger), std::move(dial), true, t);
}

int64_t tcpBridge::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - clockBase_).count() +
         1;
}

void tcpBridge::logf(std::string_view msg) {
  if (quiet_.load() || ctx_.Done() || !logger_) return;
  logger_(fmt::format("bridge for {}: {}", what_, msg));
}

void tcpBridge::acceptLoop() {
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
    auto f = std::make_shared<flow>();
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

void tcpBridge::unregister(const std::shared_ptr<flow>& f) {
  {
    std::lock_guard lk(mu_);
    if (flows_.erase(f) == 0) return;
  }
  running_.Done();
}

void tcpBridge::handle(const std::shared_ptr<flow>& f) {
  std::shared_ptr<netio::Conn> accepted = f->conns.front();
  auto [dctx, dcancel] = base::WithTimeout(ctx_, timings_.dialTimeout);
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

void tcpBridge::splice(const std::shared_ptr<netio::Conn>& dst, const std::shared_ptr<netio::Conn>& src,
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

void tcpBridge::answerUnreached(const std::shared_ptr<netio::Conn>& c, const base::Error& dial_err) {
  (void)c->SetDeadline(std::chrono::steady_clock::now() + timings_.unreached);
  std::string head;
  std::array<char, 4096> buf;
  while (head.size() < buf.size() && !holdsRequestHead(head)) {
    auto n = c->Read(buf.data(), buf.size() - head.size());
    if (!n || *n == 0) break;
    head.append(buf.data(), *n);
  }
  if (!holdsRequestHead(head)) return;
  std::string body = fmt::format("cannot reach {}: {}\n", what_, dial_err);
  std::string res = fmt::format(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n{}: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      http::CanonicalHeaderKey(upstream::OutcomeHeader), upstream::OutcomeNotSent, body.size(), body);
  if (auto w = c->Write(res); !w) {
    logf(fmt::format("answer the unreached caller: {}", w.error()));
    return;
  }
  if (netio::HalfClose(c)) {
    while (true) {
      auto n = c->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
    }
  }
}

bool tcpBridge::adoptFar(const std::shared_ptr<flow>& f, const std::shared_ptr<netio::Conn>& far) {
  if (auto st = netstack::keepaliveIfOverlay(far); !st) logf(fmt::format("{}", st.error()));
  std::lock_guard lk(mu_);
  if (f->ended) return false;
  f->conns.push_back(far);
  return true;
}

void tcpBridge::endFlow(const std::shared_ptr<flow>& f) {
  std::vector<std::shared_ptr<netio::Conn>> conns;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    conns.swap(f->conns);
    f->ended = true;
    cancel = f->cancel;
  }
  if (cancel) cancel();
  for (const auto& c : conns) closeQuietly(c);
  f->release();
}

bool tcpBridge::idle(const flow& f, int64_t now_stamp) const {
  if (f.dialing.load()) return false;
  int64_t up = f.up.load(), down = f.down.load();
  if (up > down) return false;  // owes an answer
  return now_stamp - std::max(up, down) >= timings_.quiet.count();
}

void tcpBridge::StopAccepting() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  quiet_.store(true);
  if (!listenerClosed_) {
    listenerClosed_ = true;
    if (auto st = listener_->Close(); !st) listenErr_ = st.error();
  }
}

base::Status tcpBridge::Drain(const base::Context& ctx) {
  std::call_once(drainOnce_, [&] { drainResult_ = drainOnce(ctx); });
  return drainResult_;
}

base::Status tcpBridge::drainOnce(const base::Context& ctx) {
  StopAccepting();
  for (;;) {
    std::vector<std::shared_ptr<flow>> idle_flows;
    size_t count;
    {
      std::lock_guard lk(mu_);
      int64_t t = now() + 1;
      count = flows_.size();
      for (const auto& f : flows_) {
        if (idle(*f, t)) idle_flows.push_back(f);
      }
    }
    for (const auto& f : idle_flows) endFlow(f);
    if (count == 0) break;
    if (ctx.WaitFor(timings_.tick)) {
      cancel_();
      std::vector<std::shared_ptr<flow>> all;
      {
        std::lock_guard lk(mu_);
        all.assign(flows_.begin(), flows_.end());
      }
      for (const auto& f : all) endFlow(f);
      break;
    }
  }
  running_.Wait();
  cancel_();
  base::Error err;
  {
    std::lock_guard lk(mu_);
    err = listenErr_;
  }
  if (err) return base::Fail(base::Wrapf(err, "close the bridge for {}: {}", what_, err));
  return base::Ok();
}

base::Status tcpBridge::Close() {
  auto [ctx, cancel] = drain::Deadline();
  auto st = Drain(ctx);
  cancel();
  return st;
}

base::Status tcpBridge::cut() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return Drain(ctx);
}

size_t tcpBridge::liveCount() {
  std::lock_guard lk(mu_);
  return flows_.size();
}

size_t tcpBridge::liveFrom(const base::IPAddr& addr) {
  base::IPAddr want = addr.Unmap();
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& f : flows_) {
    if (f->from.IsValid() && f->from == want) ++n;
  }
  return n;
}

base::Result<std::shared_ptr<netio::Conn>> tcpBridge::dialDirect(const base::Context& caller) {
  auto f = std::make_shared<flow>();
  {
    std::lock_guard lk(mu_);
    if (stopping_) return base::Failf("the bridge for {} is stopping", what_);
    flows_.insert(f);
    running_.Add();
  }
  auto [dctx, dcancel] = base::WithTimeout(caller, timings_.dialTimeout);
  auto tie = ctx_.OnDone(dcancel);
  {
    std::lock_guard lk(mu_);
    f->cancel = dcancel;
    f->done = [this, f, dcancel] {
      dcancel();
      unregister(f);
    };
  }
  auto far = dial_(dctx, nullptr);
  f->dialing.store(false);
  tie.Reset();
  if (!far) {
    f->release();
    return base::Fail(far.error());
  }
  std::shared_ptr<netio::Conn> farc = *far;
  if (!adoptFar(f, farc)) {
    closeQuietly(farc);
    f->release();
    return base::Failf("the bridge for {} is stopping", what_);
  }
  return std::make_shared<flowConn>(farc, f, [this] { return now(); });
}

base::Status cutBridges(const std::vector<std::shared_ptr<tcpBridge>>& bridges) {
  std::vector<base::Error> errs;
  for (const auto& b : bridges) {
    if (!b) continue;
    if (auto st = b->cut(); !st) errs.push_back(st.error());
  }
  if (base::Error e = base::Join(std::move(errs))) return base::Fail(e);
  return base::Ok();
}

base::Result<loopbackListener> listenLoopback(std::initializer_list<int> candidates) {
  for (int port : candidates) {
    if (port <= 0) continue;
    auto l = netio::Listen("tcp", fmt::format("127.0.0.1:{}", port));
    if (l) return loopbackListener{*l, port};
  }
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  if (!l) return base::Fail(l.error());
  auto ap = base::AddrPort::Parse((*l)->LocalAddr().String());
  return loopbackListener{*l, ap ? ap->port() : 0};
}

int StableProxyPort(std::string_view device_id) {
  return static_cast<int>(base::Fnv1a32(device_id) % 10000) + 20000;
}

int PreferredProxyPort(std::string_view device_id) { return StableProxyPort(device_id); }

int StableIngressProxyPort(std::string_view device_id, int port) {
  return static_cast<int>(base::Fnv1a32(fmt::format("{}/{}", device_id, port)) % 10000) + 10000;
}

}  // namespace engine
