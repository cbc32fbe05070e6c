// The peer proxies' dials: the demand notice, the LAN lane when it carries
// the call, else the peer's overlay address with keepalive on.
#include "engine/doors/peer_proxies.h"

#include <fmt/format.h>

#include "base/text.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/keepalive.h"
#include "netstack/listener.h"

namespace engine {

// Starts the loopback bridges that lead to peers and supplies the dial each of them runs.
// overlayOf adapts an interface to the two functions used here. A start call binds a loopback port
// through bindProxy, builds a dial closure for one peer and hands both to the bridge. The overlay
// is reached only later, when the bridge calls that closure, so an unreachable peer does not fail
// the start.
OverlayNet overlayOf(const std::shared_ptr<netstack::Interface>& net) {
  OverlayNet o;
  // Both closures hold the interface by shared pointer, so it lives as long as any copy of this
  // OverlayNet.
  o.dial = [net](const base::Context& ctx,
                 const base::AddrPort& to) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto c = net->Dial(ctx, to);
    if (!c) return base::Fail(c.error());
    return std::shared_ptr<netio::Conn>(*c);
  };
  o.listen = [net](const base::AddrPort& at) -> base::Result<std::shared_ptr<netio::Listener>> {
    auto l = net->Listen(at);
    if (!l) return base::Fail(l.error());
    return std::shared_ptr<netio::Listener>(*l);
  };
  return o;
}

namespace {

base::Result<std::shared_ptr<netio::Conn>> dialOverlay(const OverlayNet& net,
                                                       const base::Context& ctx,
                                                       const base::AddrPort& to) {
  auto c = net.dial(ctx, to);
  // The target goes in front of the cause, so a failed dial names the peer address and port it
  // tried.
  if (!c) return base::Fail(base::Wrapf(c.error(), "{}: {}", to.String(), c.error()));
  return c;
}

// The listener on loopback, or the error in the proxy's own words.
base::Result<LoopbackListener> bindProxy(std::initializer_list<int> candidates,
                                         const std::string& who) {
  auto l = listenLoopback(candidates);
  if (!l) return base::Fail(base::Wrapf(l.error(), "{}: listen on loopback: {}", who, l.error()));
  netio::Addr a = l->listener->LocalAddr();
  // The listener is closed before failing, so a rejected one does not keep its port bound.
  if (a.network != "tcp") {
    (void)l->listener->Close();
    return base::Failf("{}: loopback listener has address {}, want TCP", who, a.String());
  }
  return l;
}

}  // namespace

base::Result<std::shared_ptr<TcpBridge>> startPeerProxy(const OverlayNet& net, int previous_port,
                                                        LineLogger logger,
                                                        std::shared_ptr<LANDialer> lan,
                                                        DemandNotice notice, const PeerEntry& e,
                                                        BridgeTimings t) {
  const std::string id = e.config.DeviceID;
  auto l = bindProxy({previous_port, StableProxyPort(id)}, fmt::format("peer {}", base::Quote(id)));
  if (!l) return base::Fail(l.error());
  // The cast keeps the low 16 bits, so the port must already be in range: 70000 would turn into
  // 4464.
  base::AddrPort to(e.overlayIP, static_cast<uint16_t>(e.config.BackendPort));
  // Everything is captured by value because the closure outlives this call and the references
  // passed to it.
  BridgeDial dial =
      [net, lan, notice, id, to, logger](
          const base::Context& ctx,
          const std::shared_ptr<netio::Conn>&) -> base::Result<std::shared_ptr<netio::Conn>> {
    // Raised before a route is chosen, so a call carried by the LAN lane gives notice too.
    if (notice) notice(id);
    if (lan) {
      // A failed LAN dial is not reported; the call falls through to the overlay.
      if (auto c = lan->Dial(ctx, id)) return c;
    }
    auto c = dialOverlay(net, ctx, to);
    if (!c) return c;
    // Keepalive is best effort: a failure is logged and the connection is still used.
    if (auto st = netstack::keepaliveIfOverlay(*c); !st && logger) {
      logger(fmt::format("bridge for peer {}: {}", id, st.error()));
    }
    // Only the overlay connection is wrapped here; one from the LAN dial was returned above as it
    // came.
    if (lan) return lan->Wrap(id, std::move(*c));
    return c;
  };
  return startHTTPBridge("peer " + id, l->listener, l->port, std::move(logger), std::move(dial), t);
}

// Works like startPeerProxy, but takes no LAN lane, sets no keepalive in its dial and runs a plain
// bridge, not the HTTP one. The stable port is derived from the device id and the peer port
// together, as a peer can have several of these proxies.
base::Result<std::shared_ptr<TcpBridge>> startPeerIngressProxy(const OverlayNet& net, int port,
                                                               int previous_port, LineLogger logger,
                                                               DemandNotice notice,
                                                               const PeerEntry& e,
                                                               BridgeTimings t) {
  const std::string id = e.config.DeviceID;
  auto l = bindProxy({previous_port, StableIngressProxyPort(id, port)},
                     fmt::format("peer {} port {}", base::Quote(id), port));
  if (!l) return base::Fail(l.error());
  base::AddrPort to(e.overlayIP, static_cast<uint16_t>(port));
  BridgeDial dial = [net, notice, id, to](const base::Context& ctx,
                                          const std::shared_ptr<netio::Conn>&) {
    if (notice) notice(id);
    return dialOverlay(net, ctx, to);
  };
  return startBridge(fmt::format("peer {} port {}", id, port), l->listener, l->port,
                     std::move(logger), std::move(dial), t);
}

}  // namespace engine
