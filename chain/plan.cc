// PlanFrom and WithServingTarget.
#include "chain/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "frontdoor/labels.h"
#include "syncer/peer_derivation.h"

namespace chain {
namespace {

using documents::Device;

const Device* FindDevice(const membership::Snapshot& snapshot, std::string_view id) {
  for (const Device& d : snapshot.devices) {
    if (d.device_id == id) return &d;
  }
  return nullptr;
}

bool IsStation(const Device& d) { return !d.revoked && d.backend_port > 0; }

// The labels the authority's front door gives the network's stations: its
// rows are the stations, so a station is labelled as among them.
std::map<std::string, std::string> StationLabels(const membership::Snapshot& snapshot) {
  std::vector<frontdoor::Identity> ids;
  for (const Device& d : snapshot.devices) {
    if (IsStation(d)) ids.push_back({d.device_id, d.name});
  }
  return frontdoor::Labels(std::move(ids));
}

Target TargetOf(const Device& d, std::string label) {
  return Target{d.device_id, d.name.empty() ? d.device_id : d.name, std::move(label)};
}

void SortTargets(std::vector<Target>& targets) {
  std::sort(targets.begin(), targets.end(),
            [](const Target& a, const Target& b) { return a.DeviceID < b.DeviceID; });
}

}  // namespace

Plan PlanFrom(std::string_view own_id, const membership::Snapshot& snapshot) {
  Plan plan;
  plan.AuthorityID = snapshot.network.authority_device;
  if (plan.AuthorityID == own_id) return plan;

  const Device* authority = FindDevice(snapshot, plan.AuthorityID);
  // A front-door port beyond 65535 is no port: cut to 16 bits it would name
  // some other port of the authority.
  if (authority == nullptr || authority->revoked || authority->front_door_port <= 0 ||
      authority->front_door_port > 65535) {
    return plan;
  }
  auto ip = base::IPAddr::Parse(authority->overlay_ip);
  if (!ip) return plan;
  plan.AuthorityAddr = base::AddrPort(*ip, static_cast<uint16_t>(authority->front_door_port));

  // What this device peers with outright needs no chain: its own derivation
  // without the on-demand peers, and the authority whatever the derivation
  // made of it.
  std::set<std::string, std::less<>> direct{plan.AuthorityID};
  for (const auto& peer : syncer::SnapshotPeers(snapshot, own_id, {}, false, {}).peers) {
    if (!peer.OnDemand) direct.insert(peer.DeviceID);
  }

  const auto labels = StationLabels(snapshot);
  for (const Device& d : snapshot.devices) {
    if (!IsStation(d) || d.device_id == own_id || direct.contains(d.device_id)) continue;
    auto label = labels.find(d.device_id);
    if (label == labels.end()) continue;
    plan.Targets.push_back(TargetOf(d, label->second));
  }
  SortTargets(plan.Targets);
  return plan;
}

Plan Plan::WithServingTarget(std::string_view own_id, std::string_view serving_id,
                             const membership::Snapshot& snapshot) const {
  if (serving_id.empty() || serving_id == own_id || serving_id == AuthorityID ||
      !AuthorityAddr.IsValid()) {
    return *this;
  }
  for (const Target& t : Targets) {
    if (t.DeviceID == serving_id) return *this;
  }
  const Device* serving = FindDevice(snapshot, serving_id);
  if (serving == nullptr || !IsStation(*serving)) return *this;
  const auto labels = StationLabels(snapshot);
  auto label = labels.find(serving->device_id);
  if (label == labels.end()) return *this;

  Plan out = *this;
  out.Targets.push_back(TargetOf(*serving, label->second));
  SortTargets(out.Targets);
  return out;
}

}  // namespace chain
