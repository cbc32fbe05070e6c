// The bridge's drain: stop accepting, end idle flows pass by pass, keep
// the ones that owe an answer, cut what is left when the context ends.
#include "engine/doors/bridge.h"

#include <algorithm>

#include "base/context.h"
#include "drain/drain.h"
#include "engine/doors/bridge_flow.h"

namespace engine {

// Takes the connections out of the flow under mu_ and closes them after letting it go. ended is
// set in the same step as the swap, so a far side dialled meanwhile can't slip into a list nobody
// will close again. A second call finds an empty list, and release acts once.
void TcpBridge::endFlow(const std::shared_ptr<Flow>& f) {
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

// With a quiet of 500, up 100 and down 300, the flow is kept at 799 and idle from 800. With up 300
// and down 100 it is never idle, however old the stamps.
bool TcpBridge::idle(const Flow& f, int64_t now_stamp) const {
  if (f.dialing.load()) return false;
  int64_t up = f.up.load(), down = f.down.load();
  if (up > down) return false;  // owes an answer
  return now_stamp - std::max(up, down) >= timings_.quiet.count();
}

void TcpBridge::StopAccepting() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  quiet_.store(true);
  if (!listenerClosed_) {
    listenerClosed_ = true;
    if (auto st = listener_->Close(); !st) listenErr_ = st.error();
  }
}

// Later or concurrent callers wait for the first drain and get its result; their own ctx is not
// used.
base::Status TcpBridge::Drain(const base::Context& ctx) {
  std::call_once(drainOnce_, [&] { drainResult_ = drainOnce(ctx); });
  return drainResult_;
}

base::Status TcpBridge::drainOnce(const base::Context& ctx) {
  StopAccepting();
  for (;;) {
    std::vector<std::shared_ptr<Flow>> idle_flows;
    size_t count;
    {
      std::lock_guard lk(mu_);
      int64_t t = now() + 1;
      count = flows_.size();
      for (const auto& f : flows_) {
        if (idle(*f, t)) idle_flows.push_back(f);
      }
    }
    // Ended outside the lock because endFlow takes mu_ itself and a direct dial's release
    // unregisters the flow, changing flows_.
    for (const auto& f : idle_flows) endFlow(f);
    // count was taken before this pass ended anything, so the loop leaves only after a pass that
    // found the table empty.
    if (count == 0) break;
    if (!base::Sleep(ctx, timings_.tick, clock_)) {
      // Cancelled before the flows are cut, so that direct dials still under way, tied to ctx_,
      // give up too.
      cancel_();
      std::vector<std::shared_ptr<Flow>> all;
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

base::Status TcpBridge::Close() {
  auto [ctx, cancel] = drain::Deadline(clock_);
  auto st = Drain(ctx);
  cancel();
  return st;
}

base::Status TcpBridge::cut() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return Drain(ctx);
}

base::Status cutBridges(const std::vector<std::shared_ptr<TcpBridge>>& bridges) {
  std::vector<base::Error> errs;
  for (const auto& b : bridges) {
    if (!b) continue;
    if (auto st = b->cut(); !st) errs.push_back(st.error());
  }
  if (base::Error e = base::Join(std::move(errs))) return base::Fail(e);
  return base::Ok();
}

}  // namespace engine
