// keepaliveIfOverlay and keepaliveListener.
#include "netstack/keepalive.h"

#include "netstack/conn.h"

namespace netstack {

bool IsOverlayTCP(netio::Conn& c) { return dynamic_cast<OverlayConn*>(&c) != nullptr; }

OverlayConn* AsOverlayTCP(const std::shared_ptr<netio::Conn>& c) {
  if (c == nullptr) return nullptr;
  std::shared_ptr<netio::Conn> inner = netio::Underlying(c);
  if (inner == nullptr || !IsOverlayTCP(*inner)) return nullptr;
  return static_cast<OverlayConn*>(inner.get());
}

base::Status keepaliveIfOverlay(const std::shared_ptr<netio::Conn>& c, const keepaliveParams& p) {
  std::shared_ptr<netio::Conn> inner = c ? netio::Underlying(c) : nullptr;
  if (inner == nullptr || !IsOverlayTCP(*inner)) return base::Ok();
  auto* oc = static_cast<OverlayConn*>(inner.get());
  if (!oc->HasEndpoint()) return base::Failf("overlay keepalive: no endpoint behind the connection");
  if (auto s = oc->SetKeepaliveIdle(p.Idle); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: idle"));
  }
  if (auto s = oc->SetKeepaliveInterval(p.Interval); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: interval"));
  }
  if (auto s = oc->SetKeepaliveCount(p.Count); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: count"));
  }
  if (auto s = oc->SetUserTimeout(p.DeathTime()); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: user timeout"));
  }
  if (auto s = oc->SetKeepalive(true); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive"));
  }
  return base::Ok();
}

keepaliveListener::keepaliveListener(std::shared_ptr<netio::Listener> inner, keepaliveParams p)
    : inner_(std::move(inner)), params_(p) {}

base::Result<std::shared_ptr<netio::Conn>> keepaliveListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  (void)keepaliveIfOverlay(*c, params_);
  return c;
}

base::Status keepaliveListener::Close() { return inner_->Close(); }
netio::Addr keepaliveListener::LocalAddr() const { return inner_->LocalAddr(); }

}  // namespace netstack
