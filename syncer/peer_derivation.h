// Peer derivation: the WireGuard peers this device should configure, from
// the device documents of its membership.
//
// The authority (the hub) peers with every device. A member (a spoke) peers
// with the authority and, as on-demand peers, with the devices the
// authority's roster lists; an on-demand peer carries its endpoint and
// candidates only while it is leased (in the active set), else the engine
// holds it without dialling it. Every peer gets its endpoint and candidates
// from syncer/endpoint_choice.h.
//
// The sync pass, the cache fallback and the daemon's seeding from the cache
// plan with these; they are pure functions of their arguments.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.h"
#include "engine/config.h"
#include "membership/membership.h"
#include "membership/snapshot.h"
#include "syncer/endpoint_choice.h"

namespace syncer {

// Device id -> "ip:port" at which the local-network browse heard it.
using Sightings = std::map<std::string, std::string>;
// Device ids of the leased on-demand peers.
using ActiveSet = std::set<std::string, std::less<>>;

// A device the plan counts as skipped, and why, for the log.
struct LeftOut {
  std::string device_id;
  std::string why;

  bool operator==(const LeftOut&) const = default;
};

struct PeerPlan {
  std::vector<engine::Peer> peers;
  int skipped = 0;                // devices that were not made peers
  std::vector<LeftOut> left_out;  // one row for each skipped device
};

// The hub view when own_id is the authority, else the spoke view.
PeerPlan PeersFrom(const std::vector<documents::Device>& devices,
                   const std::vector<membership::UnreadableDevice>& unreadable,
                   std::string_view own_id, std::string_view authority_id,
                   const Sightings& sightings, bool v6_proven, const RoutableFunc& routable,
                   const ActiveSet& active);

// Every device but this one and the revoked ones, dialled. The unreadable
// documents and the peers the engine cannot take count as skipped. The
// engine refuses a whole list over one clash, so clashes are settled here
// and the devices that lose count as skipped: of two devices with one key
// (compared decoded) the one with the smaller device id stays, at the first
// one's place; of two with one overlay address the one added first stays
// (the smaller device id when both were added at once); a device holding
// this device's own overlay address never stays.
PeerPlan HubPeers(const std::vector<documents::Device>& devices,
                  const std::vector<membership::UnreadableDevice>& unreadable,
                  std::string_view own_id, const Sightings& sightings, bool v6_proven,
                  const RoutableFunc& routable);

// The authority first, then the devices of its roster whose current key
// matches their row (compared decoded), on demand; roster devices the engine
// cannot take are left out uncounted. Clashes are settled as on the hub,
// except that the authority always stays. No usable authority (none, revoked,
// one the engine cannot take, or one holding this device's own overlay
// address): no peers, skipped 1.
PeerPlan SpokePeers(const std::vector<documents::Device>& devices, std::string_view own_id,
                    std::string_view authority_id, const Sightings& sightings, bool v6_proven,
                    const RoutableFunc& routable, const ActiveSet& active);

// PeersFrom over a snapshot: no unreadable devices, the snapshot's
// authority, no active set.
PeerPlan SnapshotPeers(const membership::Snapshot& snapshot, std::string_view own_id,
                       const Sightings& sightings, bool v6_proven, const RoutableFunc& routable);

// One dialled peer from its device document.
engine::Peer PeerFrom(const documents::Device& device, const Sightings& sightings,
                      const std::vector<std::string>& own_observed,
                      const std::vector<std::string>& own_lan, bool v6_proven,
                      const RoutableFunc& routable);

// The engine can take the peer: a 32-byte standard base64 key, an IPv4
// overlay address, an empty or "ip:port" endpoint, a backend port in
// 0..65535 and ingress ports in 1..65535.
bool ConfigurablePeer(const engine::Peer& peer);

// Every field equal (lists in order).
bool SamePeer(const engine::Peer& a, const engine::Peer& b);
// Both lists peer by peer.
bool SamePeers(const std::vector<engine::Peer>& a, const std::vector<engine::Peer>& b);

// The authority's roster: one row per admitted peer, by device id.
std::vector<documents::AdmittedDevice> RosterOf(const std::vector<engine::Peer>& admitted);

// Device id -> name, every device.
std::map<std::string, std::string> DeviceNames(const std::vector<documents::Device>& devices);
// Device id -> sign-in receipt, devices with one.
std::map<std::string, std::string> DeviceReceipts(const std::vector<documents::Device>& devices);

}  // namespace syncer
