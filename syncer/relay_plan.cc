// The relay endpoint plan and its substitution.
#include "syncer/relay_plan.h"

#include "bindstack/addresses.h"

namespace syncer {

void RelayPlan::Engaged(std::string_view device_id, base::WallTime now) {
  engaged_[std::string(device_id)] = true;
  last_direct_try_[std::string(device_id)] = now;
}

void RelayPlan::Forget(std::string_view device_id) {
  if (auto it = engaged_.find(device_id); it != engaged_.end()) engaged_.erase(it);
  if (auto it = last_direct_try_.find(device_id); it != last_direct_try_.end()) {
    last_direct_try_.erase(it);
  }
}

bool RelayPlan::IsEngaged(std::string_view device_id) const {
  auto it = engaged_.find(device_id);
  return it != engaged_.end() && it->second;
}

std::vector<std::string> RelayPlan::EngagedIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, on] : engaged_) {
    if (on) ids.push_back(id);
  }
  return ids;
}

RelayEndpointMap RelayPlan::Plan(const std::vector<engine::Peer>& peers, base::WallTime now,
                                 PeerEngine& engine) {
  for (const std::string& id : EngagedIDs()) {
    if (!engine.RelayEngaged(id)) Forget(id);
  }
  RelayEndpointMap plan;
  if (engaged_.empty()) return plan;
  for (const engine::Peer& peer : peers) {
    if (!IsEngaged(peer.DeviceID)) continue;
    if (!peer.Endpoint.empty()) {
      auto last = last_direct_try_.find(peer.DeviceID);
      if (last == last_direct_try_.end() || now - last->second >= kRelayDirectRetry) {
        last_direct_try_[peer.DeviceID] = now;
        continue;
      }
    }
    plan[peer.DeviceID] = bindstack::RelayEndpointFor(peer.DeviceID).String();
  }
  return plan;
}

std::vector<engine::Peer> RelayEndpoints(const std::vector<engine::Peer>& peers,
                                         const RelayEndpointMap& plan) {
  std::vector<engine::Peer> out = peers;
  for (engine::Peer& peer : out) {
    auto it = plan.find(peer.DeviceID);
    if (it == plan.end()) continue;
    peer.Endpoint = it->second;
    peer.Candidates.clear();
  }
  return out;
}

}  // namespace syncer
