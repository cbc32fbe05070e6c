// JSON of Peer (both ways) and Config (reading only), on nlohmann-json.
#include "engine/config_json.h"

#include <nlohmann/json.hpp>

namespace engine {
namespace {

using nlohmann::json;

// Reads key into out when present; a wrong type throws json's type error,
// caught at the boundary below.
template <class T>
void take(const json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

Peer peerFrom(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("a peer is not a JSON object");
  Peer p;
  take(j, "device_id", p.DeviceID);
  take(j, "public_key", p.PublicKey);
  take(j, "overlay_ip", p.OverlayIP);
  take(j, "endpoint", p.Endpoint);
  take(j, "candidates", p.Candidates);
  take(j, "backend_port", p.BackendPort);
  take(j, "ingress_ports", p.IngressPorts);
  take(j, "on_demand", p.OnDemand);
  take(j, "lan_door_port", p.LANDoorPort);
  take(j, "lan_addrs", p.LANAddrs);
  take(j, "build", p.Build);
  return p;
}

std::vector<Peer> peersFrom(const json& j) {
  if (!j.is_array()) throw std::invalid_argument("peers are not a JSON array");
  std::vector<Peer> out;
  for (const json& p : j) out.push_back(peerFrom(p));
  return out;
}

// Written in the record's field order.
nlohmann::ordered_json peerTo(const Peer& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device_id"] = p.DeviceID;
  j["public_key"] = p.PublicKey;
  j["overlay_ip"] = p.OverlayIP;
  if (!p.Endpoint.empty()) j["endpoint"] = p.Endpoint;
  if (!p.Candidates.empty()) j["candidates"] = p.Candidates;
  j["backend_port"] = p.BackendPort;
  if (!p.IngressPorts.empty()) j["ingress_ports"] = p.IngressPorts;
  if (p.OnDemand) j["on_demand"] = true;
  if (p.LANDoorPort != 0) j["lan_door_port"] = p.LANDoorPort;
  if (!p.LANAddrs.empty()) j["lan_addrs"] = p.LANAddrs;
  if (!p.Build.empty()) j["build"] = p.Build;
  return j;
}

template <class F>
auto guarded(std::string_view what, std::string_view text, F&& fn) -> base::Result<decltype(fn(json()))> {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Failf("{} is not valid JSON", what);
  try {
    return fn(j);
  } catch (const std::exception& e) {
    return base::Failf("{}: {}", what, e.what());
  }
}

}  // namespace

base::Result<Config> ParseConfigJSON(std::string_view text) {
  return guarded("engine config", text, [](const json& j) {
    if (!j.is_object()) throw std::invalid_argument("not a JSON object");
    Config c;
    take(j, "device_id", c.DeviceID);
    take(j, "private_key", c.PrivateKey);
    take(j, "overlay_ip", c.OverlayIP);
    take(j, "listen_port", c.ListenPort);
    take(j, "stun_servers", c.STUNServers);
    take(j, "announce_endpoint", c.AnnounceEndpoint);
    take(j, "backend_port", c.BackendPort);
    take(j, "ingress_ports", c.IngressPorts);
    take(j, "denied_peers", c.DeniedPeers);
    take(j, "fenced_peers", c.FencedPeers);
    if (auto it = j.find("peers"); it != j.end() && !it->is_null()) c.Peers = peersFrom(*it);
    return c;
  });
}

base::Result<std::vector<Peer>> ParsePeersJSON(std::string_view text) {
  return guarded("peer list", text, [](const json& j) { return peersFrom(j); });
}

std::string PeersJSON(const std::vector<Peer>& peers) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const Peer& p : peers) j.push_back(peerTo(p));
  return j.dump();
}

}  // namespace engine
