// Endpoint choice for one peer: the endpoint to dial, its candidates and
// its LAN addresses.
#include "syncer/endpoint_choice.h"

#include <algorithm>
#include <optional>

#include "base/ip.h"

namespace syncer {

namespace {

// Drops the parse error, so callers treat malformed text like an absent endpoint.
std::optional<base::AddrPort> ParseEndpoint(std::string_view text) {
  auto parsed = base::AddrPort::Parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// IPv6 proper: neither IPv4 nor an IPv4-mapped IPv6 address.
bool IsRealIPv6(const base::IPAddr& ip) { return ip.Is6() && !ip.Is4In6(); }

}  // namespace

bool SameNAT(const std::vector<std::string>& peer_observed,
             const std::vector<std::string>& own_observed) {
  if (peer_observed.empty() || own_observed.empty()) return false;
  auto peer = ParseEndpoint(peer_observed.front());
  auto own = ParseEndpoint(own_observed.front());
  return peer && own && peer->ip().Unmap() == own->ip().Unmap();
}

std::string InsideEndpoint(const std::vector<std::string>& peer_lan,
                           const std::vector<std::string>& own_lan) {
  for (const std::string& own_text : own_lan) {
    auto own = ParseEndpoint(own_text);
    if (!own) continue;
    const base::IPAddr own_ip = own->ip().Unmap();
    if (!own_ip.Is4()) continue;
    const base::Prefix subnet = base::Prefix(own_ip, 24).Masked();
    for (const std::string& peer_text : peer_lan) {
      auto peer = ParseEndpoint(peer_text);
      if (peer && subnet.Contains(peer->ip().Unmap())) return peer_text;
    }
  }
  // No shared subnet was found, so the first peer address that parses is the best guess; with
  // none, the result is empty.
  for (const std::string& peer_text : peer_lan) {
    if (ParseEndpoint(peer_text)) return peer_text;
  }
  return "";
}

std::string DialableEndpoint(std::string_view sighting, const std::vector<std::string>& lan,
                             const std::vector<std::string>& observed,
                             const std::vector<std::string>& own_observed,
                             const std::vector<std::string>& own_lan, bool v6_proven,
                             const RoutableFunc& routable) {
  // Heard on this network: the browse saw the peer at that address just now.
  if (!sighting.empty() && ParseEndpoint(sighting)) return std::string(sighting);
  if (observed.empty()) return lan.empty() ? "" : lan.front();
  // Behind one NAT the public address would need hairpinning, which many
  // routers refuse; the peer's inside address works.
  if (SameNAT(observed, own_observed)) {
    std::string inside = InsideEndpoint(lan, own_lan);
    // Without a usable inside address the choice falls through to the observed ones.
    if (!inside.empty()) return inside;
  }
  if (routable) {
    const std::string* first = nullptr;
    for (const std::string& text : observed) {
      auto parsed = ParseEndpoint(text);
      if (!parsed || !routable(text)) continue;
      // A proven IPv6 path ends the search at once, even past a routable IPv4 entry seen earlier;
      // otherwise the first routable entry wins.
      if (v6_proven && IsRealIPv6(parsed->ip())) return text;
      if (first == nullptr) first = &text;
    }
    if (first != nullptr) return *first;
  }
  // Reached when no routability test was given or nothing passed it; the first observed endpoint
  // is returned unchecked.
  return observed.front();
}

// The order is sighting, LAN, observed, and it matters because the cap cuts from the end.
// Duplicates are found by text, so two spellings of one endpoint both stay.
std::vector<std::string> DialCandidates(std::string_view sighting,
                                        const std::vector<std::string>& lan,
                                        const std::vector<std::string>& observed,
                                        const RoutableFunc& routable) {
  std::vector<std::string> out;
  auto usable = [&](std::string_view text) {
    if (!ParseEndpoint(text)) return false;
    if (routable && !routable(text)) return false;
    return std::find(out.begin(), out.end(), text) == out.end();
  };
  if (!sighting.empty() && usable(sighting)) out.emplace_back(sighting);
  for (const auto* list : {&lan, &observed}) {
    for (const std::string& text : *list) {
      if (out.size() >= kMaxCandidates) return out;
      if (usable(text)) out.push_back(text);
    }
  }
  return out;
}

std::vector<std::string> LANAddrsOf(std::string_view sighting,
                                    const std::vector<std::string>& lan) {
  std::vector<base::IPAddr> seen;
  std::vector<std::string> out;
  auto add = [&](std::string_view text) {
    auto parsed = ParseEndpoint(text);
    if (!parsed) return;
    const base::IPAddr ip = parsed->ip().Unmap();
    if (std::find(seen.begin(), seen.end(), ip) != seen.end()) return;
    seen.push_back(ip);
    out.push_back(ip.String());
  };
  if (!sighting.empty()) add(sighting);
  for (const std::string& text : lan) add(text);
  return out;
}

// Order is ignored but repeats count: {x, x, y} differs from {x, y, y}. Sorting works on copies,
// leaving the callers' lists as they were.
bool SameEndpoints(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> sa = a;
  std::vector<std::string> sb = b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  return sa == sb;
}

}  // namespace syncer
