// Direct dials: a loopback proxy entered without a loopback hop. The flow
// has no accepted connection; the connection handed out keeps the flow's
// stamps and releases it on Close.
#include "engine/doors/bridge.h"

#include <atomic>
#include <functional>
#include <memory>

#include "engine/doors/bridge_flow.h"

namespace engine {

namespace {

// The connection a direct dial hands out: the far side, with the flow's
// stamps kept on every read and write.
class FlowConn final : public netio::WrappedConn {
 public:
  FlowConn(std::shared_ptr<netio::Conn> inner, std::shared_ptr<TcpBridge::Flow> f, std::function<int64_t()> now)
      : netio::WrappedConn(std::move(inner)), flow_(std::move(f)), now_(std::move(now)) {}
  ~FlowConn() override { (void)Close(); }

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
  std::shared_ptr<TcpBridge::Flow> flow_;
  std::function<int64_t()> now_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::shared_ptr<netio::Conn>> TcpBridge::dialDirect(const base::Context& caller) {
  auto f = std::make_shared<Flow>();
  {
    std::lock_guard lk(mu_);
    if (stopping_) return base::Failf("the bridge for {} is stopping", what_);
    flows_.insert(f);
    running_.Add();
  }
  auto [dctx, dcancel] = base::WithTimeout(caller, timings_.dialTimeout, clock_);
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
  return std::make_shared<FlowConn>(farc, f, [this] { return now(); });
}

}  // namespace engine
