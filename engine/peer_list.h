// The engine's record of an applied peer and the check that turns a wanted
// peer list into those records (shared by New and SetPeers).
//
// The check refuses what the WireGuard device would take but route wrongly:
// besides malformed keys, addresses and ports, two peers holding one
// overlay address (every lookup by address takes the first holder while
// WireGuard routes to the last) and a peer holding this device's own
// address. Overlay addresses are IPv4: the device text gives each peer its
// address as a /32. A peer whose device id hashes like an earlier one's is
// not refused with the list but left out of it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "bindstack/probe_bind.h"
#include "engine/config.h"

namespace engine {

class LoopbackProxy;

struct PeerEntry {
  Peer config;                           // the wanted peer itself
  std::string publicKey;                 // 64 lower-case hex digits
  base::IPAddr overlayIP;                // parsed
  std::string dialAt;                    // empty, the one candidate, or the probe address
  std::vector<std::string> candidates;   // registered with the prober; empty unless two or more
  std::shared_ptr<LoopbackProxy> proxy;  // backend proxy, or none
  std::map<int, std::shared_ptr<LoopbackProxy>> ingress;  // peer port -> its loopback proxy
};

// Checks a wanted list peer by peer, in order, and builds the entries
// (without proxies). self_id and self_ip are this device's, which no peer
// may hold. Errors name the peer ("peer %q public_key: %w", ...); the
// callers put "engine: " or "engine: set peers: " before them. A peer whose
// probe or relay address (bindstack/addresses.h) an earlier peer of the
// list already has is left out with a log line naming both, and the rest
// of the list is kept: the bind stack routes by those addresses alone.
base::Result<std::vector<PeerEntry>> checkPeers(const std::vector<Peer>& peers,
                                                std::string_view self_id,
                                                const base::IPAddr& self_ip);

// A WireGuard key in standard base64 as 64 lower-case hex digits:
// "not valid base64: %w" or "decodes to %d bytes, want 32".
base::Result<std::string> keyHex(std::string_view base64);

// The peer ports that get an ingress proxy: the ingress ports in 1..65535
// other than 22 and the backend port, each once, ascending.
std::vector<int> ingressProxyPorts(const Peer& p);

// Whether two entries hold the same candidate list (same addresses, same
// order).
bool sameCandidates(const PeerEntry& a, const PeerEntry& b);

}  // namespace engine
