// The demand hook and the listener that raises it.
#include "engine/doors/demand.h"

namespace engine {

DemandHook::~DemandHook() { tasks_.Wait(); }

void DemandHook::set(DemandFunc fn) {
  std::lock_guard lk(mu_);
  fn_ = std::move(fn);
}

void DemandHook::fire(const std::string& device_id) {
  if (device_id.empty()) return;
  DemandFunc fn;
  {
    std::lock_guard lk(mu_);
    if (!fn_ || pending_.count(device_id)) return;
    pending_.insert(device_id);
    fn = fn_;
  }
  auto st = tasks_.Go("demand", [this, fn = std::move(fn), device_id] {
    fn(device_id);
    std::lock_guard lk(mu_);
    pending_.erase(device_id);
  });
  if (!st) {
    // No thread for the call: nothing is in flight, a later notice tries
    // again.
    std::lock_guard lk(mu_);
    pending_.erase(device_id);
  }
}

bool DemandHook::pending(const std::string& device_id) {
  std::lock_guard lk(mu_);
  return pending_.count(device_id) > 0;
}

base::Result<std::shared_ptr<netio::Conn>> DemandListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  base::IPAddr ip = callerIP((*c)->RemoteAddr().String());
  if (ip.IsValid() && notice_) notice_(ip);
  return c;
}

}  // namespace engine
