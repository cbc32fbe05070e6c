// JSON of Peer (both ways) and Config (reading only), on nlohmann-json.
#include "engine/config_json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace engine {
namespace {

using nlohmann::json;

// Reads key into out when present; a wrong type throws json's type error,
// caught at the boundary below.
template <class T>
void take(const json& j, const char* key, T& out) {
  // A null counts as absent: {"on_demand": null} leaves out at the value it already had, just as
  // {} does.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// A JSON number as an int: an integer, or a float with no fraction, within
// int's range. Anything else throws: a float or a too-large integer would
// otherwise be cut to some other port without a word.
int intFrom(const json& v, std::string_view key) {
  if (!v.is_number()) return v.get<int>();  // json's own type error
  constexpr auto kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  bool fits = false;
  if (v.is_number_unsigned()) {
    // Tested before the signed case because is_number_integer() is also true for unsigned numbers.
    // Read as signed, 18446744073709551615 would become -1 and pass the range test; compared as
    // unsigned it is above 2147483647 and fails.
    fits = v.get<json::number_unsigned_t>() <= static_cast<json::number_unsigned_t>(kMax);
  } else if (v.is_number_integer()) {
    const auto n = v.get<json::number_integer_t>();
    fits = n >= kMin && n <= kMax;
  } else {
    const double d = v.get<double>();
    // 8080.0 equals its truncation and goes on, while 8080.5 truncates to 8080 and throws.
    if (!(d == std::trunc(d)))
      throw std::invalid_argument(fmt::format("{} {} is not a whole number", key, v.dump()));
    // The range has to be known before the cast below, since converting a double that int cannot
    // hold is undefined behavior. A double holds both of int's limits exactly, so the comparison
    // loses nothing.
    fits = d >= kMin && d <= kMax;
  }
  if (!fits) throw std::out_of_range(fmt::format("{} {} is out of range", key, v.dump()));
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  // Unsigned values come through here too; the range test has already bounded them by int's
  // maximum, so reading them as signed changes nothing.
  return static_cast<int>(v.get<json::number_integer_t>());
}

// Overload resolution prefers this plain function to the template for an int field, which is what
// puts such fields through intFrom. An integer field of another type would go to the template and
// miss these checks.
void take(const json& j, const char* key, int& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = intFrom(*it, key);
}

void take(const json& j, const char* key, std::vector<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) {
    it->get_to(out);  // json's own type error
    return;
  }
  // Collected aside so that a bad element throws before out is touched. On success the array
  // replaces what out held rather than adding to it, so [] empties it.
  std::vector<int> got;
  for (const json& v : *it) got.push_back(intFrom(v, key));
  out = std::move(got);
}

// No key is required and unknown keys are ignored: {} gives a Peer with its default values. Checks
// on the content, such as an empty device_id, are left to the caller.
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
  // One bad peer throws out of the whole loop, so a caller gets the full list or an error, not the
  // peers that happened to parse.
  for (const json& p : j) out.push_back(peerFrom(p));
  return out;
}

// Written in the record's field order.
nlohmann::ordered_json peerTo(const Peer& p) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys by name;
  // moving a line below changes the text written.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device_id"] = p.DeviceID;
  j["public_key"] = p.PublicKey;
  j["overlay_ip"] = p.OverlayIP;
  if (!p.Endpoint.empty()) j["endpoint"] = p.Endpoint;
  if (!p.Candidates.empty()) j["candidates"] = p.Candidates;
  // Written even when it is 0, unlike lan_door_port below, which is left out at 0.
  j["backend_port"] = p.BackendPort;
  if (!p.IngressPorts.empty()) j["ingress_ports"] = p.IngressPorts;
  if (p.OnDemand) j["on_demand"] = true;
  if (p.LANDoorPort != 0) j["lan_door_port"] = p.LANDoorPort;
  if (!p.LANAddrs.empty()) j["lan_addrs"] = p.LANAddrs;
  if (!p.Build.empty()) j["build"] = p.Build;
  return j;
}

// Parses text, runs fn on the result and turns what fn throws into a failure that begins with
// what. A listen_port of 8080.5 thus comes back as "engine config: listen_port 8080.5 is not a
// whole number". The helpers above may throw freely as long as they run inside fn.
template <class F>
auto guarded(std::string_view what, std::string_view text, F&& fn)
    -> base::Result<decltype(fn(json()))> {
  // With exceptions off, a syntax error yields a discarded value. The failure made from it names
  // what alone and quotes none of the input, which for a config holds the private key.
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
  // The top level must be an array: null is refused here, although a null "peers" inside a config
  // counts as absent.
  return guarded("peer list", text, [](const json& j) { return peersFrom(j); });
}

std::string PeersJSON(const std::vector<Peer>& peers) {
  // Starting from an explicit array makes an empty list come out as [] and not as null, which
  // ParsePeersJSON would refuse.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const Peer& p : peers) j.push_back(peerTo(p));
  return j.dump();
}

}  // namespace engine
