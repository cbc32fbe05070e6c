// The local front door on 127.0.0.1: bound at start, retried while its
// port is taken, drained at close.
#include <fmt/format.h>

#include "daemon/daemon.h"

namespace dovand {

http::DialFunc Daemon::loopbackDialer() {
  return [self = weak_from_this()](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto d = self.lock();
    if (!d) return base::Failf("dial {}: the daemon is gone", address);
    return d->dialLoopback(ctx, network, address);
  };
}

frontdoor::Config Daemon::frontDoorConfig() {
  frontdoor::Config cfg;
  auto self = weak_from_this();
  cfg.Peers = [self] {
    auto d = self.lock();
    return d ? d->frontDoorPeers() : std::vector<frontdoor::Peer>{};
  };
  cfg.Logf = log_;
  cfg.Dial = loopbackDialer();
  cfg.OnRoute = [self](const frontdoor::Peer& row) {
    if (auto d = self.lock()) d->routedTo(row);
  };
  return cfg;
}

base::Status Daemon::bindFrontDoor() {
  std::lock_guard lock(front_door_mu_);
  if (ctx_.Done()) return base::Fail(ctx_.Err());
  if (front_door_) return base::Ok();
  frontdoor::Config cfg = frontDoorConfig();
  cfg.Addr = fmt::format("127.0.0.1:{}", opts_.FrontDoorPort);
  // A page on another site must not drive the stations through this
  // machine's loopback door; navigations and tools without Sec-Fetch-Site
  // still pass.
  cfg.SameSiteOnly = true;
  auto server = frontdoor::Serve(std::move(cfg));
  if (!server) return base::Fail(server.error());
  front_door_ = *server;
  logf(fmt::format("front door: http://localhost:{}/", front_door_->Port()));
  return base::Ok();
}

void Daemon::retryFrontDoor() {
  const base::Duration every =
      front_door_retry_ > base::Duration::zero() ? front_door_retry_ : kFrontDoorRetryEvery;
  for (;;) {
    if (base::Sleep(ctx_, every, clock_)) {
      if (bindFrontDoor()) return;
    }
    if (ctx_.Done()) return;
  }
}

std::string Daemon::frontDoorAddr() const {
  std::lock_guard lock(front_door_mu_);
  return front_door_ ? front_door_->Addr() : std::string();
}

}  // namespace dovand
