// The hosted store's keeper ladder, armed by the overlay's bring-up: the
// "own" rung (this station's own book keeper on loopback) and the
// "overlay" rung (the authority's keeper through the engine's ingress
// proxy, while the session to the authority can be trusted).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "membership/snapshot.h"

namespace dovand {

// A handshake older than this does not vouch for a session.
inline constexpr base::Duration kStaleSessionAfter = std::chrono::seconds(150);

// Whether two keeper addresses name the same service: equal ignoring case
// and trailing "/"; an empty first one names none.
bool SameKeeper(std::string_view a, std::string_view b);

// "http://127.0.0.1:<port>" when this station hosts a keeper for the
// hosted base address it uses, else empty.
std::string OwnKeeperURL(int64_t keeper_port, std::string_view keeper_url,
                         std::string_view public_url);

// The overlay rung: the loopback port of the engine's ingress proxy to the
// authority's keeper port, when the authority publishes a keeper for the
// same service and its session is live; else empty.
std::string KeeperRungFor(const std::map<std::string, std::map<int, int>>& proxies,
                          std::string_view self_id, std::string_view public_url,
                          const std::function<bool(const std::string&)>& live,
                          const membership::Snapshot& snapshot);

// A handshake vouches for a session when there was one, it is younger than
// kStaleSessionAfter, and it came after the last change of the network path.
bool HandshakeVouches(base::WallTime last, base::WallTime now, base::WallTime path_moved_at);

}  // namespace dovand
