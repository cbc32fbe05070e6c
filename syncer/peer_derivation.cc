// The hub and spoke views of a membership, and the peer made of one device
// document.
#include "syncer/peer_derivation.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/text.h"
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

// This device's own published lists, empty when its document is missing,
// and its overlay address, invalid then.
struct SelfView {
  const std::vector<std::string>* observed = &kNoEndpoints;
  const std::vector<std::string>* lan = &kNoEndpoints;
  base::IPAddr overlay_ip;
};

SelfView SelfOf(const std::vector<Device>& devices, std::string_view own_id) {
  SelfView view;
  if (const Device* own = FindDevice(devices, own_id)) {
    view.observed = &own->endpoints.observed;
    view.lan = &own->endpoints.lan;
    if (auto ip = base::IPAddr::Parse(own->overlay_ip)) view.overlay_ip = *ip;
  }
  return view;
}

bool InPortRange(int port, int low) { return port >= low && port <= 65535; }

// What the engine compares of a peer it can take: the key's 32 bytes and
// the parsed IPv4 overlay address.
struct Vetted {
  std::string key;
  base::IPAddr overlay_ip;
};

// A public key as the engine reads it: 32 bytes of standard base64.
base::Result<std::string> DecodedKey(std::string_view text) {
  auto key = base::Base64Decode(text);
  if (!key) return base::Fail(key.error());
  if (key->size() != engine::kKeyLen) {
    return base::Failf("decodes to {} bytes, want {}", key->size(), engine::kKeyLen);
  }
  return key;
}

// The peer as the engine would take it on its own, or why it would not.
base::Result<Vetted> Vet(const engine::Peer& peer) {
  auto key = DecodedKey(peer.PublicKey);
  if (!key) return base::Failf("public_key {}: {}", base::Quote(peer.PublicKey), key.error());
  auto ip = base::IPAddr::Parse(peer.OverlayIP);
  if (!ip) return base::Failf("overlay_ip {}: {}", base::Quote(peer.OverlayIP), ip.error());
  if (!ip->Is4()) {
    return base::Failf("overlay_ip {}: not an IPv4 address", base::Quote(peer.OverlayIP));
  }
  if (!peer.Endpoint.empty()) {
    if (auto ep = base::AddrPort::Parse(peer.Endpoint); !ep) {
      return base::Failf("endpoint {}: {}", base::Quote(peer.Endpoint), ep.error());
    }
  }
  if (!InPortRange(peer.BackendPort, 0)) {
    return base::Failf("backend_port {} is not a TCP port", peer.BackendPort);
  }
  for (int port : peer.IngressPorts) {
    if (!InPortRange(port, 1)) return base::Failf("ingress_ports: {} is not a TCP port", port);
  }
  return Vetted{std::move(*key), *ip};
}

// A peer on its way into a plan, with the document it came from.
struct Candidate {
  engine::Peer peer;
  const Device* device;
  Vetted vetted;
  bool pinned = false;  // kept whatever it clashes with (a member's authority)
};

void LeaveOut(PeerPlan& plan, std::string device_id, std::string why) {
  ++plan.skipped;
  plan.left_out.push_back({std::move(device_id), std::move(why)});
}

// Which of two holders of one overlay address keeps it: the pinned one,
// else the device added first, else the smaller device id. During an
// enrolment that picked a taken address the newcomer is the later one, so
// the peer already in place stays while the newcomer moves.
bool HoldsBefore(const Candidate& a, const Candidate& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.device->added_at != b.device->added_at) return a.device->added_at < b.device->added_at;
  return a.peer.DeviceID < b.peer.DeviceID;
}

// The candidates that the engine's check of a whole list lets through
// together, in order; the rest are left out and counted. The engine refuses
// every peer of a list in which two peers share a key or an overlay
// address, or a peer holds this device's own address, so one conflicting
// document would otherwise keep the whole network from being applied.
// Keys are compared decoded, as the engine compares them: of two devices
// with one key the smaller device id (or the pinned one) stays, at the
// first one's place. Addresses go by HoldsBefore.
std::vector<engine::Peer> FitTogether(std::vector<Candidate> candidates, const base::IPAddr& own_ip,
                                      PeerPlan& plan) {
  std::vector<Candidate> kept;
  kept.reserve(candidates.size());
  std::unordered_map<std::string, size_t> by_key;  // decoded key -> index in kept
  by_key.reserve(candidates.size());
  for (Candidate& c : candidates) {
    auto [it, fresh] = by_key.try_emplace(c.vetted.key, kept.size());
    if (fresh) {
      kept.push_back(std::move(c));
      continue;
    }
    Candidate& held = kept[it->second];
    const bool replaces = !held.pinned && (c.pinned || c.peer.DeviceID < held.peer.DeviceID);
    if (replaces) std::swap(held, c);
    LeaveOut(plan, c.peer.DeviceID,
             fmt::format("its public key is the one of {}, which stays", held.peer.DeviceID));
  }

  std::map<base::IPAddr, size_t> holder;  // overlay address -> index in kept
  for (size_t i = 0; i < kept.size(); ++i) {
    const base::IPAddr& ip = kept[i].vetted.overlay_ip;
    if (own_ip.IsValid() && ip == own_ip) continue;
    auto [it, fresh] = holder.try_emplace(ip, i);
    if (!fresh && HoldsBefore(kept[i], kept[it->second])) it->second = i;
  }
  std::vector<engine::Peer> out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const base::IPAddr& ip = kept[i].vetted.overlay_ip;
    if (own_ip.IsValid() && ip == own_ip) {
      LeaveOut(plan, kept[i].peer.DeviceID, fmt::format("overlay_ip {} is this device's own", ip));
      continue;
    }
    const size_t h = holder.at(ip);
    if (h != i) {
      LeaveOut(
          plan, kept[i].peer.DeviceID,
          fmt::format("overlay_ip {} is held by {}, which stays", ip, kept[h].device->device_id));
      continue;
    }
    out.push_back(std::move(kept[i].peer));
  }
  return out;
}

// Both texts are keys and name the same 32 bytes.
bool SameKey(std::string_view a, std::string_view b) {
  auto x = DecodedKey(a);
  auto y = DecodedKey(b);
  return x && y && *x == *y;
}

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

bool ConfigurablePeer(const engine::Peer& peer) { return Vet(peer).has_value(); }

PeerPlan HubPeers(const std::vector<Device>& devices,
                  const std::vector<UnreadableDevice>& unreadable, std::string_view own_id,
                  const Sightings& sightings, bool v6_proven, const RoutableFunc& routable) {
  PeerPlan plan;
  for (const UnreadableDevice& u : unreadable) LeaveOut(plan, u.device_id, u.err.text());
  const SelfView self = SelfOf(devices, own_id);
  std::vector<Candidate> candidates;
  candidates.reserve(devices.size());
  for (const Device& device : devices) {
    if (device.device_id == own_id || device.revoked) continue;
    engine::Peer peer = PeerFrom(device, sightings, *self.observed, *self.lan, v6_proven, routable);
    auto vetted = Vet(peer);
    if (!vetted) {
      LeaveOut(plan, device.device_id, vetted.error().text());
      continue;
    }
    candidates.push_back(Candidate{std::move(peer), &device, std::move(*vetted)});
  }
  plan.peers = FitTogether(std::move(candidates), self.overlay_ip, plan);
  return plan;
}

PeerPlan SpokePeers(const std::vector<Device>& devices, std::string_view own_id,
                    std::string_view authority_id, const Sightings& sightings, bool v6_proven,
                    const RoutableFunc& routable, const ActiveSet& active) {
  PeerPlan plan;
  const Device* authority = authority_id.empty() ? nullptr : FindDevice(devices, authority_id);
  const SelfView self = SelfOf(devices, own_id);
  if (authority == nullptr || authority->revoked) {
    LeaveOut(plan, std::string(authority_id),
             authority_id.empty()   ? "the network names no authority"
             : authority == nullptr ? "the authority has no document"
                                    : "the authority is revoked");
    return plan;
  }
  engine::Peer hub =
      PeerFrom(*authority, sightings, *self.observed, *self.lan, v6_proven, routable);
  auto hub_vetted = Vet(hub);
  if (!hub_vetted) {
    LeaveOut(plan, authority->device_id, "the authority: " + hub_vetted.error().text());
    return plan;
  }
  if (self.overlay_ip.IsValid() && hub_vetted->overlay_ip == self.overlay_ip) {
    LeaveOut(plan, authority->device_id,
             fmt::format("the authority: overlay_ip {} is this device's own", self.overlay_ip));
    return plan;
  }
  std::vector<Candidate> candidates;
  candidates.reserve(authority->admitted.size() + 1);
  candidates.push_back(Candidate{std::move(hub), authority, std::move(*hub_vetted), true});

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
    if (!SameKey(device.wg_public_key, row.wg_public_key)) continue;
    engine::Peer peer = PeerFrom(device, sightings, *self.observed, *self.lan, v6_proven, routable);
    peer.OnDemand = true;
    if (!active.contains(peer.DeviceID)) {
      peer.Endpoint.clear();
      peer.Candidates.clear();
    }
    if (auto vetted = Vet(peer)) {
      candidates.push_back(Candidate{std::move(peer), &device, std::move(*vetted)});
    }
  }
  plan.peers = FitTogether(std::move(candidates), self.overlay_ip, plan);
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
