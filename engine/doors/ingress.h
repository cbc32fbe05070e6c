// The plain backend ingress: an overlay port of this device bridged to the
// same port on 127.0.0.1. It serves the ingress ports New opens (and the
// backend port when no peer-stamp token is configured) and the doors the
// daemon opens at run time (Engine::OpenDoor, the ssh door on 22).
//
// The Engine's methods for overlay listeners, doors, outgoing dials, peer
// identification and use (InUse) are in ingress.cc beside it.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/ip.h"
#include "engine/doors/bridge.h"
#include "engine/doors/listeners.h"
#include "engine/doors/peer_proxies.h"

namespace engine {

inline constexpr std::string_view kBackendBridgeName = "this device's backend";

// Port 0: no bridge and no error. Otherwise listens on the overlay address
// and port ("listen for peers on %s:%d: %w"), guards the listener and
// bridges each connection to 127.0.0.1:<port> ("%s: %w" when that fails).
base::Result<std::shared_ptr<TcpBridge>> startBackendIngress(const OverlayNet& net,
                                                             const base::IPAddr& addr, int port,
                                                             const ListenerGuard& guard,
                                                             LineLogger logger,
                                                             BridgeTimings t = {});

}  // namespace engine
