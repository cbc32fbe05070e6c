// The router's port mapping of the UDP port bound now: one upkeep task per
// bound port, whose grants reach the engine only while the port-bound
// generation that started it is still the current one.
#include <fmt/format.h>

#include "daemon/daemon.h"
#include "engine/engine.h"
#include "portmap/portmap.h"

namespace dovand {

void Daemon::startPortmap(const base::Context& bound_ctx, uint64_t gen,
                          const std::shared_ptr<engine::Engine>& eng) {
  if (!opts_.Portmap) return;
  const int port = eng->ListenPort();
  if (port <= 0 || port > 0xffff) return;
  PortmapStart start = start_portmap_ ? start_portmap_ : PortmapStart(portmap::Maintain);
  auto granted = portmapGranted(gen, eng);
  if (auto st = startWatcher("portmap",
                             [bound_ctx, port, granted, start] {
                               start(bound_ctx, static_cast<uint16_t>(port), granted);
                             });
      !st)
    logf(fmt::format("portmap: the router will not be asked to hold UDP port {} open: {}", port,
                     st.error()));
}

portmap::OnChange Daemon::portmapGranted(uint64_t gen, const std::shared_ptr<engine::Engine>& eng) {
  return [this, gen, weak = std::weak_ptr<engine::Engine>(eng)](const std::string& endpoint) {
    {
      std::lock_guard lock(mu_);
      if (port_bound_gen_ != gen) return;  // granted for a port no longer bound
    }
    auto e = weak.lock();
    if (!e) return;
    if (auto st = e->SetMappedEndpoint(endpoint); !st)
      logf(fmt::format("portmap: granted endpoint refused: {}", st.error()));
  };
}

}  // namespace dovand
