// The station rows the front doors list and reach, and the two hooks the
// front doors call back: the loopback dialer and the demand on a route.
#include <fmt/format.h>

#include "base/ip.h"
#include "base/text.h"
#include "bindstack/addresses.h"
#include "chain/set.h"
#include "daemon/daemon.h"
#include "engine/engine.h"
#include "netio/kernel.h"
#include "syncer/syncer.h"

namespace dovand {

namespace {

// Tiers that carry traffic now; "idle" and the empty word are not among them. LiveTiers and
// LaneRows both decide by this.
bool LiveTier(std::string_view tier) {
  return tier == "same-network" || tier == "direct" || tier == "relay" || tier == "lan-lane";
}

}  // namespace

// Corrects tiers that lag behind the engine: a peer without a live tier but with a recent
// handshake is set to "relay" or "direct". The map is taken by value, so the caller's copy changes
// only if it assigns the result.
std::map<std::string, std::string> LiveTiers(std::map<std::string, std::string> tiers,
                                             const std::vector<engine::PeerState>& states,
                                             base::WallTime now) {
  for (const auto& st : states) {
    auto it = tiers.find(st.DeviceID);
    const std::string tier = it == tiers.end() ? "" : it->second;
    // "idle" is kept even after a recent handshake; a live tier is more exact than the guess made
    // below.
    if (LiveTier(tier) || tier == "idle") continue;
    if (base::IsZeroTime(st.LastHandshake) || now - st.LastHandshake > engine::kSessionWindow)
      continue;
    bool relayed = false;
    // An endpoint inside the relay prefix means the session runs through a relay. One that does
    // not parse counts as direct.
    if (auto ap = base::AddrPort::Parse(st.Endpoint))
      relayed = bindstack::RelayEndpointPrefix().Contains(ap->ip());
    tiers[st.DeviceID] = relayed ? "relay" : "direct";
  }
  return tiers;
}

// Merges three sources into one row per device: the given self rows first, then proxied devices in
// id order, then the devices only the chain knows in their given order. With proxies a and b, a
// tier of "direct" for a alone, and chain rows b and c, the result is a with its proxy port, b's
// chain row, c's chain row.
std::vector<frontdoor::Peer> LaneRows(std::vector<frontdoor::Peer> self_rows,
                                      const std::vector<frontdoor::Peer>& chain_rows,
                                      const std::map<std::string, int>& proxies,
                                      const std::map<std::string, std::string>& tiers,
                                      const std::map<std::string, std::string>& names) {
  std::vector<frontdoor::Peer> rows = std::move(self_rows);
  std::map<std::string, frontdoor::Peer> chains;
  std::vector<std::string> chain_order;
  for (const auto& c : chain_rows) {
    // emplace keeps the first row of a repeated device, and the order list gains an id only when
    // it was new.
    if (chains.emplace(c.DeviceID, c).second) chain_order.push_back(c.DeviceID);
  }
  for (const auto& [id, port] : proxies) {
    auto t = tiers.find(id);
    const std::string tier = t == tiers.end() ? "" : t->second;
    auto chain = chains.find(id);
    // The chain row is a fallback: it replaces the proxy row only while the tunnel is not live.
    if (chain != chains.end() && !LiveTier(tier)) {
      rows.push_back(chain->second);
    } else {
      frontdoor::Peer row;
      row.DeviceID = id;
      if (auto n = names.find(id); n != names.end()) row.Name = n->second;
      row.Port = port;
      row.Tier = tier;
      rows.push_back(std::move(row));
    }
    // Erased even when the proxy row was used; otherwise the last loop would list the device a
    // second time.
    if (chain != chains.end()) chains.erase(chain);
  }
  // Stations only the chain set knows.
  for (const auto& id : chain_order) {
    if (auto c = chains.find(id); c != chains.end()) rows.push_back(c->second);
  }
  return rows;
}

// Gathers what LaneRows merges: the device's own row, the chain peers, the syncer's tiers and
// names, and the engine's handshakes and proxy ports.
std::vector<frontdoor::Peer> Daemon::frontDoorPeers() const {
  std::vector<frontdoor::Peer> self_rows;
  // A serving device's own station comes first.
  if (!opts_.ClientOnly && opts_.BackendPort > 0) {
    frontdoor::Peer self;
    self.DeviceID = DeviceID();
    self.Name = selfLabelName();
    self.Port = static_cast<int>(opts_.BackendPort);
    self.Self = true;
    // Its HTTPS address joins with the HTTPS names.
    self_rows.push_back(std::move(self));
  }
  // Called before the block that locks mu_, because chainPeers takes that lock itself.
  const std::vector<frontdoor::Peer> chain_rows = chainPeers();
  std::shared_ptr<engine::Engine> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  // Without an engine there are no proxies or tiers to merge, so the chain rows are listed as they
  // are.
  if (!eng) {
    for (const auto& c : chain_rows) self_rows.push_back(c);
    return self_rows;
  }
  std::map<std::string, std::string> names, tiers;
  for (const auto& t : currentTiers()) {
    names[t.device_id] = t.name;
    tiers[t.device_id] = t.tier;
  }
  // If the peer states cannot be read, the syncer's tiers are used uncorrected.
  if (auto states = eng->PeerStates())
    tiers = LiveTiers(std::move(tiers), *states, clock_.WallNow());
  // A device that serves nothing relabels its rows the LAN lane carries as
  // "lan-lane" once the LAN lane exists.
  return LaneRows(std::move(self_rows), chain_rows, eng->ProxyMap(), tiers, names);
}

std::vector<frontdoor::Peer> Daemon::chainPeers() const {
  std::shared_ptr<chain::Set> chains;
  {
    std::lock_guard lock(mu_);
    chains = chains_;
  }
  return chains ? chains->Peers() : std::vector<frontdoor::Peer>{};
}

// Takes the name from the snapshot row with this device id. A missing row or an empty name leaves
// the earlier network_name_ standing.
void Daemon::publishNetworkName(const std::string& device_id, const membership::Snapshot& snap) {
  for (const auto& dev : snap.devices) {
    if (dev.device_id != device_id) continue;
    if (!dev.name.empty()) {
      std::lock_guard lock(mu_);
      network_name_ = dev.name;
    }
    return;
  }
}

// Offers the dial to the engine first and falls back to the kernel's network stack, also when no
// engine is running.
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
    // Once the engine says it handled the address its result is final, an error included; the
    // kernel dial is not tried after it.
    if (via.handled) return std::move(via.conn);
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kLoopbackDialTimeout, clock_);
  auto conn = netio::Dial(limited, network, address);
  cancel();
  return conn;
}

// The hook is copied under the lock and called outside it, so it can take mu_ itself without a
// deadlock.
void Daemon::routedTo(const frontdoor::Peer& row) {
  std::function<void(std::string_view)> demand;
  {
    std::lock_guard lock(mu_);
    demand = demand_;
  }
  if (!demand || row.DeviceID.empty()) return;
  // The front door never waits for the wake-up: the engine's demand hook
  // runs it on a task of its own, one at a time for each device.
  demand(row.DeviceID);
}

}  // namespace dovand
