// The relay endpoint plan and its substitution.
#include "syncer/relay_plan.h"

#include "base/ip.h"
#include "base/text.h"
#include "bindstack/addresses.h"

namespace syncer {

namespace {

// A handshake after the last direct try, live on a direct endpoint: the
// direct path carries the session now.
bool DirectTryWorked(const engine::PeerState& state, base::WallTime tried) {
  if (base::IsZeroTime(state.LastHandshake) || state.LastHandshake <= tried) return false;
  auto live = base::AddrPort::Parse(state.Endpoint);
  return live && !bindstack::RelayEndpointPrefix().Contains(live->ip());
}

}  // namespace

RelayPlan::RelayPlan(base::Duration retry)
    : retry_(retry > base::Duration::zero() ? retry : kRelayDirectRetry) {}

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

std::optional<base::WallTime> RelayPlan::LastDirectTry(std::string_view device_id) const {
  auto it = last_direct_try_.find(device_id);
  if (it == last_direct_try_.end()) return std::nullopt;
  return it->second;
}

RelayEndpointMap RelayPlan::Plan(const std::vector<engine::Peer>& peers, base::WallTime now,
                                 PeerEngine& engine) {
  for (const std::string& id : EngagedIDs()) {
    if (!engine.RelayEngaged(id)) Forget(id);
  }
  RelayEndpointMap plan;
  if (engaged_.empty()) return plan;
  // The live states, read once and only when a direct try is under way.
  std::optional<std::vector<engine::PeerState>> states;
  auto worked = [&](std::string_view id, base::WallTime tried) {
    if (!states) {
      auto read = engine.PeerStates();
      states = read ? std::move(*read) : std::vector<engine::PeerState>{};
    }
    for (const engine::PeerState& s : *states) {
      if (s.DeviceID == id) return DirectTryWorked(s, tried);
    }
    return false;
  };
  for (const engine::Peer& peer : peers) {
    if (!IsEngaged(peer.DeviceID)) continue;
    if (!peer.Endpoint.empty()) {
      auto last = last_direct_try_.find(peer.DeviceID);
      // A try that worked stays on, with its time kept, so that the relay
      // transitions can tell a handshake that came after it.
      if (last != last_direct_try_.end() && worked(peer.DeviceID, last->second)) continue;
      if (last == last_direct_try_.end() || now - last->second >= retry_) {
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
