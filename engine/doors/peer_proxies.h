// Loopback peer proxies: every peer of the engine is reachable from this
// machine on plain TCP ports of 127.0.0.1, one proxy for its backend and
// one per extra port it opens to the overlay. Each is a TcpBridge
// (engine/doors/bridge.h) whose dial goes to the peer over the overlay.
//
// OverlayNet is what the proxies and the ingress dial and listen through:
// the engine's overlay interface in the daemon; kernel loopback sockets in
// tests, with bound addresses standing in for peers' overlay addresses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "engine/daemon_seams.h"
#include "engine/doors/bridge.h"
#include "engine/peer_list.h"
#include "netio/conn.h"

namespace netstack {
class Interface;
}

namespace engine {

struct OverlayNet {
  std::function<base::Result<std::shared_ptr<netio::Conn>>(const base::Context&,
                                                           const base::AddrPort&)>
      dial;
  std::function<base::Result<std::shared_ptr<netio::Listener>>(const base::AddrPort&)> listen;
};

// The overlay network of an interface.
OverlayNet overlayOf(const std::shared_ptr<netstack::Interface>& net);

// The demand notice a proxy raises with the peer's device id.
using DemandNotice = std::function<void(const std::string& device_id)>;

// The backend proxy of a peer (backend port not 0), "peer <id>",
// HTTP-facing, on the previous port, else the stable one, else any.
base::Result<std::shared_ptr<TcpBridge>> startPeerProxy(const OverlayNet& net, int previous_port,
                                                        LineLogger logger,
                                                        std::shared_ptr<LANDialer> lan,
                                                        DemandNotice notice, const PeerEntry& e,
                                                        BridgeTimings t = {});

// The proxy of one ingress port of a peer, "peer <id> port <port>".
base::Result<std::shared_ptr<TcpBridge>> startPeerIngressProxy(const OverlayNet& net, int port,
                                                               int previous_port, LineLogger logger,
                                                               DemandNotice notice,
                                                               const PeerEntry& e,
                                                               BridgeTimings t = {});

}  // namespace engine
