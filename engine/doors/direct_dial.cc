// Direct dials: a loopback proxy entered without a loopback hop. The flow
// has no accepted connection; the connection handed out keeps the flow's
// stamps and releases it on Close. It may outlive the bridge (a retired
// peer's proxy is cut and freed while its caller still holds it): it keeps
// the flow record and the clock, never the bridge.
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
  // clock outlives every connection handed out: the engine's clock, or the
  // system clock.
  FlowConn(std::shared_ptr<netio::Conn> inner, std::shared_ptr<TcpBridge::Flow> f,
           base::Clock& clock, base::SteadyTime clock_base)
      : netio::WrappedConn(std::move(inner)),
        flow_(std::move(f)),
        clock_(clock),
        clockBase_(clock_base) {}
  ~FlowConn() override { (void)Close(); }

  base::Result<size_t> Read(void* buf, size_t len) override {
    auto n = inner()->Read(buf, len);
    if (n && *n > 0) flow_->down.store(stampOn(clock_, clockBase_));
    return n;
  }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    if (len > 0) flow_->up.store(stampOn(clock_, clockBase_));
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
  base::Clock& clock_;
  const base::SteadyTime clockBase_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::shared_ptr<netio::Conn>> TcpBridge::dialDirect(const base::Context& caller) {
  auto [dctx, dcancel] = base::WithTimeout(caller, timings_.dialTimeout, clock_);
  auto f = std::make_shared<Flow>();
  f->cancel = dcancel;
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      dcancel();
      return base::Failf("the bridge for {} is stopping", what_);
    }
    if (flows_.size() >= timings_.maxFlows) {
      dcancel();
      return base::Failf("the bridge for {} serves {} connections already", what_,
                         timings_.maxFlows);
    }
    // Set before the flow is registered: a cut from then on releases it.
    // The bridge outlives the registration (its drain waits for it).
    f->done = [this, f, dcancel] {
      dcancel();
      unregister(f);
    };
    flows_.insert(f);
    running_.Add();
  }
  auto tie = ctx_.OnDone(dcancel);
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
  return std::make_shared<FlowConn>(farc, f, clock_, clockBase_);
}

}  // namespace engine
