// Endpoint choice: where to dial a peer, which further addresses to probe,
// and which addresses its LAN lane may use.
//
// Inputs are the "ip:port" texts a device publishes in its document (its
// local-network endpoints "lan" and its public ones "observed"), the address
// at which the local-network browse heard it (its sighting, "" when none),
// this device's own published lists, whether this device has proven itself
// reachable over IPv6, and the daemon's test whether a UDP path toward an
// address exists (absent: every address counts as routable). Texts are
// handed on exactly as published.
//
// Pure functions of their arguments; peer derivation
// (syncer/peer_derivation.h) calls them for every peer of a pass.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace syncer {

// Candidate addresses per peer: the engine adds the endpoint and probes at
// most eight.
inline constexpr size_t kMaxCandidates = 7;

// Whether a UDP path toward an "ip:port" exists. May be empty.
using RoutableFunc = std::function<bool(std::string_view)>;

// The endpoint to dial: the sighting when it parses; with nothing observed,
// the first LAN endpoint (or ""); behind the same NAT, the LAN endpoint
// that InsideEndpoint finds; with a routability test, the first routable
// observed endpoint (an IPv6 one at once when v6_proven); else the first
// observed endpoint as published.
std::string DialableEndpoint(std::string_view sighting, const std::vector<std::string>& lan,
                             const std::vector<std::string>& observed,
                             const std::vector<std::string>& own_observed,
                             const std::vector<std::string>& own_lan, bool v6_proven,
                             const RoutableFunc& routable);

// Both first entries parse and carry the same IP address (ports aside).
bool SameNAT(const std::vector<std::string>& peer_observed,
             const std::vector<std::string>& own_observed);

// The peer's LAN endpoint in the /24 of one of this device's IPv4 LAN
// addresses (own order first), else its first LAN endpoint that parses,
// else "".
std::string InsideEndpoint(const std::vector<std::string>& peer_lan,
                           const std::vector<std::string>& own_lan);

// The sighting, then each LAN endpoint, then each observed endpoint, that
// parses, is routable and is not listed yet; at most kMaxCandidates.
std::vector<std::string> DialCandidates(std::string_view sighting,
                                        const std::vector<std::string>& lan,
                                        const std::vector<std::string>& observed,
                                        const RoutableFunc& routable);

// The IP addresses (no ports, IPv4-mapped written as IPv4) of the sighting
// and the LAN endpoints, in that order, without repeats or unparsable ones.
std::vector<std::string> LANAddrsOf(std::string_view sighting, const std::vector<std::string>& lan);

// The same texts, order and position aside (repeats count).
bool SameEndpoints(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace syncer
