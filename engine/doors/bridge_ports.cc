// The loopback ports of the proxies: the listener on the first free
// candidate port, and the stable ports hashed from the device id.
#include "engine/doors/bridge.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "netio/kernel.h"

namespace engine {

base::Result<LoopbackListener> listenLoopback(std::initializer_list<int> candidates) {
  for (int port : candidates) {
    if (port <= 0) continue;
    auto l = netio::Listen("tcp", fmt::format("127.0.0.1:{}", port));
    if (l) return LoopbackListener{*l, port};
  }
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  if (!l) return base::Fail(l.error());
  auto ap = base::AddrPort::Parse((*l)->LocalAddr().String());
  return LoopbackListener{*l, ap ? ap->port() : 0};
}

int StableProxyPort(std::string_view device_id) {
  return static_cast<int>(base::Fnv1a32(device_id) % 10000) + 20000;
}

int PreferredProxyPort(std::string_view device_id) { return StableProxyPort(device_id); }

int StableIngressProxyPort(std::string_view device_id, int port) {
  return static_cast<int>(base::Fnv1a32(fmt::format("{}/{}", device_id, port)) % 10000) + 10000;
}

}  // namespace engine
