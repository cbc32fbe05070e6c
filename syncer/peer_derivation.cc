// The hub and spoke views of a membership, and the peer made of one device
// document.
#include "syncer/peer_derivation.h"

#include <algorithm>
#include <unordered_map>

#include "base/encoding.h"
#include "base/ip.h"
#include "engine/keys.h"

namespace syncer {

using documents::AdmittedDevice;
using documents::Device;
using documents::Endpoints;
using membership::Snapshot;
using membership::UnreadableDevice;

namespace {

const std::vector<std::string> kNoEndpoints;

std::string_view SightingOf(const Sightings& sightings, const std::string& device_id) {
  auto it = sightings.find(device_id);
  return it == sightings.end() ? std::string_view() : std::string_view(it->second);
}

const Device* FindDevice(const std::vector<Device>& devices, std::string_view id) {
  for (const Device& d : devices) {
    if (d.device_id == id) return &d;
  }
  return nullptr;
}

// This device's own published lists, empty when its document is missing.
struct SelfView {
  const std::vector<std::string>* observed = &kNoEndpoints;
  const std::vector<std::string>* lan = &kNoEndpoints;
};

SelfView SelfOf(const std::vector<Device>& devices, std::string_view own_id) {
  SelfView view;
  if (const Device* own = FindDevice(devices, own_id)) {
    view.observed = &own->endpoints.observed;
    view.lan = &own->endpoints.lan;
  }
  return view;
}

bool InPortRange(int port, int low) { return port >= low && port <= 65535; }

}  // namespace

engine::Peer PeerFrom(const Device& device, const Sightings& sightings,
                      const std::vector<std::string>& own_observed,
                      const std::vector<std::string>& own_lan, bool v6_proven,
                      const RoutableFunc& routable) {
  const std::string_view sighting = SightingOf(sightings, device.device_id);
  const Endpoints& ep = device.endpoints;
  return engine::Peer{
      .DeviceID = device.device_id,
      .PublicKey = device.wg_public_key,
      .OverlayIP = device.overlay_ip,
      .Endpoint = DialableEndpoint(sighting, ep.lan, ep.observed, own_observed, own_lan, v6_proven,
                                   routable),
      .Candidates = DialCandidates(sighting, ep.lan, ep.observed, routable),
      .BackendPort = device.backend_port,
      .IngressPorts = device.ingress_ports,
      .OnDemand = false,
      .LANDoorPort = device.lan_door_port,
      .LANAddrs = LANAddrsOf(sighting, ep.lan),
      .Build = device.daemon_build,
  };
}

bool ConfigurablePeer(const engine::Peer& peer) {
  auto key = base::Base64Decode(peer.PublicKey);
  if (!key || key->size() != engine::kKeyLen) return false;
  if (!base::IPAddr::Parse(peer.OverlayIP)) return false;
  if (!peer.Endpoint.empty() && !base::AddrPort::Parse(peer.Endpoint)) return false;
  if (!InPortRange(peer.BackendPort, 0)) return false;
  return std::all_of(peer.IngressPorts.begin(), peer.IngressPorts.end(),
                     [](int port) { return InPortRange(port, 1); });
}

PeerPlan HubPeers(const std::vector<Device>& devices,
                  const std::vector<UnreadableDevice>& unreadable, std::string_view own_id,
                  const Sightings& sightings, bool v6_proven, const RoutableFunc& routable) {
  PeerPlan plan;
  plan.skipped = static_cast<int>(unreadable.size());
  plan.peers.reserve(devices.size());
  const SelfView self = SelfOf(devices, own_id);
  // Public key -> index in plan.peers: the engine keys its peers by public
  // key, so one key can stand for one device only.
  std::unordered_map<std::string_view, size_t> by_key;
  by_key.reserve(devices.size());
  for (const Device& device : devices) {
    if (device.device_id == own_id || device.revoked) continue;
    engine::Peer peer = PeerFrom(device, sightings, *self.observed, *self.lan, v6_proven, routable);
    if (!ConfigurablePeer(peer)) {
      ++plan.skipped;
      continue;
    }
    auto it = by_key.find(device.wg_public_key);
    if (it == by_key.end()) {
      by_key.emplace(device.wg_public_key, plan.peers.size());
      plan.peers.push_back(std::move(peer));
      continue;
    }
    ++plan.skipped;
    engine::Peer& kept = plan.peers[it->second];
    if (peer.DeviceID < kept.DeviceID) kept = std::move(peer);
  }
  return plan;
}

PeerPlan SpokePeers(const std::vector<Device>& devices, std::string_view own_id,
                    std::string_view authority_id, const Sightings& sightings, bool v6_proven,
                    const RoutableFunc& routable, const ActiveSet& active) {
  PeerPlan plan;
  const Device* authority = authority_id.empty() ? nullptr : FindDevice(devices, authority_id);
  const SelfView self = SelfOf(devices, own_id);
  if (authority == nullptr || authority->revoked) {
    plan.skipped = 1;
    return plan;
  }
  engine::Peer hub =
      PeerFrom(*authority, sightings, *self.observed, *self.lan, v6_proven, routable);
  if (!ConfigurablePeer(hub)) {
    plan.skipped = 1;
    return plan;
  }
  plan.peers.reserve(authority->admitted.size() + 1);
  plan.peers.push_back(std::move(hub));

  std::unordered_map<std::string_view, const Device*> by_id;
  by_id.reserve(devices.size());
  for (const Device& d : devices) by_id.emplace(d.device_id, &d);
  for (const AdmittedDevice& row : authority->admitted) {
    auto it = by_id.find(row.device_id);
    if (it == by_id.end()) continue;
    const Device& device = *it->second;
    if (device.revoked || device.device_id == own_id || device.device_id == authority_id) continue;
    // A row written before the device changed its key no longer vouches
    // for it.
    if (device.wg_public_key != row.wg_public_key) continue;
    engine::Peer peer = PeerFrom(device, sightings, *self.observed, *self.lan, v6_proven, routable);
    peer.OnDemand = true;
    if (!active.contains(peer.DeviceID)) {
      peer.Endpoint.clear();
      peer.Candidates.clear();
    }
    if (ConfigurablePeer(peer)) plan.peers.push_back(std::move(peer));
  }
  return plan;
}

PeerPlan PeersFrom(const std::vector<Device>& devices,
                   const std::vector<UnreadableDevice>& unreadable, std::string_view own_id,
                   std::string_view authority_id, const Sightings& sightings, bool v6_proven,
                   const RoutableFunc& routable, const ActiveSet& active) {
  if (own_id == authority_id) {
    return HubPeers(devices, unreadable, own_id, sightings, v6_proven, routable);
  }
  return SpokePeers(devices, own_id, authority_id, sightings, v6_proven, routable, active);
}

PeerPlan SnapshotPeers(const Snapshot& snapshot, std::string_view own_id,
                       const Sightings& sightings, bool v6_proven, const RoutableFunc& routable) {
  return PeersFrom(snapshot.devices, {}, own_id, snapshot.network.authority_device, sightings,
                   v6_proven, routable, {});
}

bool SamePeer(const engine::Peer& a, const engine::Peer& b) {
  return a.DeviceID == b.DeviceID && a.PublicKey == b.PublicKey && a.OverlayIP == b.OverlayIP &&
         a.Endpoint == b.Endpoint && a.Candidates == b.Candidates &&
         a.BackendPort == b.BackendPort && a.IngressPorts == b.IngressPorts &&
         a.LANDoorPort == b.LANDoorPort && a.LANAddrs == b.LANAddrs && a.Build == b.Build &&
         a.OnDemand == b.OnDemand;
}

bool SamePeers(const std::vector<engine::Peer>& a, const std::vector<engine::Peer>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SamePeer);
}

std::vector<AdmittedDevice> RosterOf(const std::vector<engine::Peer>& admitted) {
  std::vector<AdmittedDevice> roster;
  roster.reserve(admitted.size());
  for (const engine::Peer& p : admitted) roster.push_back({p.DeviceID, p.PublicKey});
  std::sort(roster.begin(), roster.end(), [](const AdmittedDevice& a, const AdmittedDevice& b) {
    return a.device_id < b.device_id;
  });
  return roster;
}

std::map<std::string, std::string> DeviceNames(const std::vector<Device>& devices) {
  std::map<std::string, std::string> names;
  for (const Device& d : devices) names[d.device_id] = d.name;
  return names;
}

std::map<std::string, std::string> DeviceReceipts(const std::vector<Device>& devices) {
  std::map<std::string, std::string> receipts;
  for (const Device& d : devices) {
    if (!d.sign_in_receipt.empty()) receipts[d.device_id] = d.sign_in_receipt;
  }
  return receipts;
}

}  // namespace syncer
