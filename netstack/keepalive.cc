// keepaliveIfOverlay and KeepaliveListener.
#include "netstack/keepalive.h"

#include "netstack/conn.h"

namespace netstack {

// Finds the OverlayConn under a connection's wrappers and sets its keepalive. The dynamic_cast
// here settles the type, after which the two lookups below can use a static_cast.
// KeepaliveListener runs keepaliveIfOverlay on each connection the inner listener accepts, so the
// settings have been tried before the caller sees it.
bool IsOverlayTCP(netio::Conn& c) { return dynamic_cast<OverlayConn*>(&c) != nullptr; }

// The result is a bare pointer that owns nothing: it stays good only while c or another owner
// keeps the connection alive.
OverlayConn* AsOverlayTCP(const std::shared_ptr<netio::Conn>& c) {
  if (c == nullptr) return nullptr;
  std::shared_ptr<netio::Conn> inner = netio::Underlying(c);
  if (inner == nullptr || !IsOverlayTCP(*inner)) return nullptr;
  return static_cast<OverlayConn*>(inner.get());
}

base::Status keepaliveIfOverlay(const std::shared_ptr<netio::Conn>& c, const KeepaliveParams& p) {
  std::shared_ptr<netio::Conn> inner = c ? netio::Underlying(c) : nullptr;
  if (inner == nullptr || !IsOverlayTCP(*inner)) return base::Ok();
  auto* oc = static_cast<OverlayConn*>(inner.get());
  if (!oc->HasEndpoint())
    return base::Failf("overlay keepalive: no endpoint behind the connection");
  if (auto s = oc->SetKeepaliveIdle(p.Idle); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: idle"));
  }
  if (auto s = oc->SetKeepaliveInterval(p.Interval); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: interval"));
  }
  if (auto s = oc->SetKeepaliveCount(p.Count); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: count"));
  }
  // With the default parameters this is 10 s + 5 s x 3 = 25 s.
  if (auto s = oc->SetUserTimeout(p.DeathTime()); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive: user timeout"));
  }
  // Comes last, so when a setting above is refused this call returns without having switched
  // keepalive on.
  if (auto s = oc->SetKeepalive(true); !s) {
    return base::Fail(base::Wrap(s.error(), "overlay keepalive"));
  }
  return base::Ok();
}

KeepaliveListener::KeepaliveListener(std::shared_ptr<netio::Listener> inner, KeepaliveParams p)
    : inner_(std::move(inner)), params_(p) {}

base::Result<std::shared_ptr<netio::Conn>> KeepaliveListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  (void)keepaliveIfOverlay(*c, params_);
  return c;
}

base::Status KeepaliveListener::Close() { return inner_->Close(); }
netio::Addr KeepaliveListener::LocalAddr() const { return inner_->LocalAddr(); }

}  // namespace netstack
