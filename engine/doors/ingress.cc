// The plain backend ingress, and the Engine's overlay listeners, doors,
// outgoing dials, peer identification and use.
#include "engine/doors/ingress.h"

#include <fmt/format.h>

#include "base/text.h"
#include "engine/doors/demand.h"
#include "engine/doors/live_proxies_and_doors.h"
#include "engine/engine.h"
#include "netio/kernel.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/listener.h"

namespace engine {

base::Result<std::shared_ptr<TcpBridge>> startBackendIngress(const OverlayNet& net,
                                                             const base::IPAddr& addr, int port,
                                                             const ListenerGuard& guard,
                                                             LineLogger logger, BridgeTimings t) {
  // The result is a success holding a null bridge, so a caller that may pass 0 has to test the
  // pointer as well as the error.
  if (port == 0) return std::shared_ptr<TcpBridge>();
  auto l = net.listen(base::AddrPort(addr, static_cast<uint16_t>(port)));
  if (!l) {
    return base::Fail(
        base::Wrapf(l.error(), "listen for peers on {}:{}: {}", addr.String(), port, l.error()));
  }
  std::shared_ptr<netio::Listener> guarded = guard ? guard(*l) : *l;
  const std::string target = fmt::format("127.0.0.1:{}", port);
  // The dial runs for each connection, long after this function has returned, so it captures
  // target by value. The accepted connection is ignored: each caller reaches the same local port.
  BridgeDial dial =
      [target](const base::Context& ctx,
               const std::shared_ptr<netio::Conn>&) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto c = netio::Dial(ctx, "tcp", target);
    if (!c) return base::Fail(base::Wrapf(c.error(), "{}: {}", target, c.error()));
    return c;
  };
  t.unreachedCause = false;  // the callers are peers: the dial's error is logged only
  return startHTTPBridge(std::string(kBackendBridgeName), std::move(guarded), port,
                         std::move(logger), std::move(dial), t);
}

// ---- who a caller is ----

std::string Engine::DeviceAt(const base::IPAddr& addr) {
  base::IPAddr want = addr.Unmap();
  for (const PeerEntry& e : *peerSet()) {
    if (e.overlayIP == want) return e.config.DeviceID;
  }
  return {};
}

std::optional<base::IPAddr> Engine::AddrOf(std::string_view device_id) {
  for (const PeerEntry& e : *peerSet()) {
    if (e.config.DeviceID == device_id) return e.overlayIP;
  }
  return std::nullopt;
}

// Text that doesn't parse and an address no peer has both give the empty id; callers can't tell
// them apart.
std::string Engine::CallerAt(std::string_view remote) {
  base::IPAddr ip = callerIP(remote);
  if (!ip.IsValid()) return {};
  return DeviceAt(ip);
}

// The id comes back even when the peer is not fenced, so one call both identifies and tests the
// caller. An unknown caller is never fenced.
std::pair<std::string, bool> Engine::Fenced(std::string_view remote) {
  std::string id = CallerAt(remote);
  bool fenced = !id.empty() && fenced_.count(id) > 0;
  return {std::move(id), fenced};
}

// An address of no known peer needs no check here: DeviceAt gives an empty id and fire drops it.
void Engine::noticed(const base::IPAddr& addr) { demand_->fire(DeviceAt(addr)); }

// ---- listeners and doors ----

base::Result<std::shared_ptr<netio::Listener>> Engine::ListenOverlayRouted(int port) {
  // The range is tested before the cast to uint16_t, which would wrap silently: 65558 would listen
  // on port 22.
  if (port < 1 || port > 65535)
    return base::Failf("engine: {} is not a TCP port to listen on", port);
  auto ip = base::IPAddr::Parse(overlayText_);
  if (!ip) {
    return base::Fail(base::Wrapf(ip.error(), "engine: this device's overlay_ip {}: {}",
                                  base::Quote(overlayText_), ip.error()));
  }
  auto l = net_->Listen(base::AddrPort(*ip, static_cast<uint16_t>(port)));
  if (!l) {
    return base::Fail(base::Wrapf(l.error(), "engine: listen for peers on {}:{}: {}", ip->String(),
                                  port, l.error()));
  }
  // This is the plain guard, which refuses denied peers only. A fenced peer still gets through,
  // and whoever serves the listener can ask Fenced about it.
  return guards_->guard(std::shared_ptr<netio::Listener>(*l));
}

base::Status Engine::OpenDoor(int port) {
  if (port < 1 || port > 65535)
    return base::Failf("engine: {} is not a TCP port to open a door on", port);
  auto ip = base::IPAddr::Parse(overlayText_);
  if (!ip) {
    return base::Fail(base::Wrapf(ip.error(), "engine: this device's overlay_ip {}: {}",
                                  base::Quote(overlayText_), ip.error()));
  }
  {
    // mu_ is let go before doors_mu_ is taken, so the two locks are never nested here.
    std::lock_guard lk(mu_);
    if (closed_) return base::Failf("engine: closed");
  }
  std::lock_guard lk(doors_mu_);
  // Close may have taken the doors since closed_ was read: a door recorded
  // now would never be closed.
  if (doorsClosed_) return base::Failf("engine: closed");
  // Opening an open door succeeds and changes nothing. doors_mu_ stays held from this test until
  // the door is recorded, so two calls for one port can't both try to listen.
  if (doors_.count(port)) return base::Ok();
  BridgeTimings t;
  t.clock = clock_;
  auto b = startBackendIngress(
      overlayOf(net_), *ip, port, [g = guards_](auto l) { return g->guard(std::move(l)); },
      logger_.error, t);
  if (!b)
    return base::Fail(base::Wrapf(b.error(), "engine: open the door on {}: {}", port, b.error()));
  // Recorded only once the bridge runs; after a failed start the port stays absent and OpenDoor
  // can be tried again.
  doors_[port] = std::make_shared<BridgeDoor>(*b);
  return base::Ok();
}

// Closing a door that isn't open succeeds. The door leaves the map under the lock but is ended
// after it, since a cut waits for the bridge's flows and would hold up other doors meanwhile.
base::Status Engine::CloseDoor(int port) {
  std::shared_ptr<IngressDoor> door;
  {
    std::lock_guard lk(doors_mu_);
    auto it = doors_.find(port);
    if (it == doors_.end()) return base::Ok();
    door = it->second;
    doors_.erase(it);
  }
  if (TcpBridge* b = bridgeOf(door.get())) return b->cut();
  return door->Close();
}

// ---- outgoing dials and use ----

base::Result<std::shared_ptr<netio::Conn>> Engine::DialPeer(const base::Context& ctx,
                                                            std::string_view addr) {
  auto to = base::AddrPort::Parse(addr);
  if (!to) return base::Fail(to.error());
  auto c = net_->Dial(ctx, *to);
  if (!c) return base::Fail(c.error());
  // The wrapped connection counts toward its peer in rawDials_ until it is closed or dropped;
  // InUse reads that count.
  return countIn(rawDials_, to->ip(), std::shared_ptr<netio::Conn>(*c));
}

// Looks for live connections in both directions: through the peer's loopback proxies, through raw
// dials to it, and from it into this device's ingress. mu_ is held throughout while the bridges
// take their own locks inside it, so nothing may call in here holding a bridge's lock. An unknown
// device is not in use.
bool Engine::InUse(std::string_view device_id) {
  std::lock_guard lk(mu_);
  const PeerEntry* peer = nullptr;
  for (const PeerEntry& e : *peers_) {
    if (e.config.DeviceID == device_id) peer = &e;
  }
  if (!peer) return false;
  // A proxy that isn't backed by a bridge gives null here and counts as not live.
  auto live = [](const std::shared_ptr<LoopbackProxy>& p) {
    TcpBridge* b = bridgeOf(p.get());
    return b && b->liveCount() > 0;
  };
  if (live(peer->proxy)) return true;
  for (const auto& [port, p] : peer->ingress) {
    if (live(p)) return true;
  }
  if (rawDials_->count(peer->overlayIP) > 0) return true;
  // Ingress bridges are shared by all peers, so only the flows coming from this peer's address
  // count, not liveCount.
  for (const auto& d : ingress_) {
    if (liveFrom(d.get(), peer->overlayIP) > 0) return true;
  }
  return false;
}

// ---- the loopback proxies entered directly ----

Engine::LoopbackDial Engine::DialLoopback(const base::Context& ctx, std::string_view addr) {
  // handled stays false when addr is no loopback address or no proxy has its port, which tells the
  // caller to dial some other way. Once a bridge is found handled is true, even if the dial then
  // fails and conn holds the error.
  LoopbackDial out;
  auto ap = base::AddrPort::Parse(addr);
  if (!ap || !ap->ip().Unmap().IsLoopback()) return out;
  // A shared pointer keeps the bridge alive through the dial, even if the peer set is replaced and
  // its proxy dropped meanwhile.
  std::shared_ptr<TcpBridge> bridge;
  for (const PeerEntry& e : *peerSet()) {
    auto match = [&](const std::shared_ptr<LoopbackProxy>& p) {
      auto* bp = dynamic_cast<const BridgeProxy*>(p.get());
      // Only the port is compared, so any loopback address with a proxy's port finds that proxy.
      if (bp && bp->bridge()->localPort() == ap->port()) bridge = bp->bridge();
    };
    match(e.proxy);
    for (const auto& [port, p] : e.ingress) match(p);
    if (bridge) break;
  }
  if (!bridge) return out;
  out.handled = true;
  out.conn = bridge->dialDirect(ctx);
  return out;
}

// ---- the demand hook ----

void Engine::SetDemandHook(std::function<void(const std::string&)> fn) {
  demand_->set(std::move(fn));
}

void Engine::Demand(const std::string& device_id) { demand_->fire(device_id); }

}  // namespace engine
