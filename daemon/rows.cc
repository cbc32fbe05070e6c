// The station rows the front doors list and reach, and the two hooks the
// front doors call back: the loopback dialer and the demand on a route.
#include <fmt/format.h>

#include "daemon/daemon.h"
#include "engine/engine.h"
#include "netio/kernel.h"

namespace dovand {

std::vector<frontdoor::Peer> Daemon::frontDoorPeers() const {
  std::vector<frontdoor::Peer> rows;
  // A serving device's own station comes first.
  if (!opts_.ClientOnly && opts_.BackendPort > 0) {
    frontdoor::Peer self;
    self.DeviceID = DeviceID();
    self.Name = selfLabelName();
    self.Port = static_cast<int>(opts_.BackendPort);
    self.Self = true;
    rows.push_back(std::move(self));
  }
  // The tunnel rows of a running engine and the chain rows through the
  // authority join the self row with the overlay's bring-up.
  return rows;
}

base::Result<std::shared_ptr<netio::Conn>> Daemon::dialLoopback(const base::Context& ctx,
                                                                std::string_view network,
                                                                std::string_view address) const {
  std::shared_ptr<engine::Engine> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  if (eng) {
    auto via = eng->DialLoopback(ctx, address);
    if (via.handled) return std::move(via.conn);
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kLoopbackDialTimeout, clock_);
  auto conn = netio::Dial(limited, network, address);
  cancel();
  return conn;
}

void Daemon::routedTo(const frontdoor::Peer& row) {
  std::function<void(std::string_view)> demand;
  {
    std::lock_guard lock(mu_);
    demand = demand_;
  }
  if (!demand || row.DeviceID.empty()) return;
  // The front door never waits for the wake-up.
  std::string id = row.DeviceID;
  if (auto st = routes_.Go("routed-to", [demand, id] { demand(id); }); !st)
    logf(fmt::format("front door: wake {}: {}", id, st.error()));
}

}  // namespace dovand
