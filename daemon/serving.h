// Which station serves the network's Wendle, asked of the stations' own
// Wendles through this device's loopback roads.
//
// A station's Wendle describes itself at GET "/api" (its wire names: where
// each of its sub-services lives) and lists the network's stations at the
// path those names give for "station-wendles"; the entry marked serving
// names the device. The link door's serving watch asks the authority's
// station first (its word is taken as it is, an empty one included) and
// otherwise the first other station that names a device.
//
// Threads: AskServingOf asks each station on a task of its own and returns
// once one answer counts, cancelling and joining the others. Locks: the
// wire-names cache's lock is a leaf, never held across a request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "frontdoor/peer.h"
#include "http/client.h"

namespace dovand {

// While a serving station is known the watch asks every 30 s, else every
// second.
inline constexpr base::Duration kServingPoll = base::seconds(30);
inline constexpr base::Duration kServingRetry = base::seconds(1);
// How long a station's wire names are used before they are read again.
inline constexpr base::Duration kWireNamesTTL = base::minutes(5);
// The limit of one request to a station's Wendle, and of its answer.
inline constexpr base::Duration kServingAskTimeout = base::seconds(10);
inline constexpr int64_t kServingAnswerLimit = 1048576;

// One entry of "core_systems": which system serves the paths of a pattern.
struct CoreSystem {
  std::string Pattern;  // "p": segments by "/", "*" matching any one
  std::string System;   // "s"
};

// The answer of GET "/api".
struct WireNames {
  std::string CoreRoot;                 // "core_root"
  int64_t CoreVersion = 0;              // "core_version"
  std::vector<CoreSystem> CoreSystems;  // "core_systems"
};

// The path of tail (such as "station-wendles") under the system that serves
// it: "<root>/<system>/v<version>/<tail>"; empty when no system serves it.
// The longest matching pattern wins, then the one with the most literal
// segments, then the first.
std::string CoreDoorPath(const WireNames& names, std::string_view tail);

// The device of the first listed station that serves the Wendle; empty
// when none does or the body is not a station list.
std::string ServingDeviceIn(std::string_view body);

// The wire names last read per loopback port, used while younger than the
// TTL; failures are never kept.
class WireNamesCache {
 public:
  explicit WireNamesCache(base::Clock* clock = nullptr, base::Duration ttl = kWireNamesTTL);

  std::optional<WireNames> Fresh(int port) const;
  void Store(int port, WireNames names);

 private:
  struct Entry {
    WireNames names;
    base::SteadyTime read_at;
  };
  base::Clock& clock_;
  const base::Duration ttl_;
  mutable std::mutex mu_;  // guards entries_
  std::map<int, Entry> entries_;
};

// The process's cache, shared by every link lane.
WireNamesCache& ProcessWireNames();

// The client the serving watch uses for its life: a transport of its own
// (plain TCP to loopback, no proxy) and kServingAskTimeout per request.
http::Client ServingClient(base::Clock* clock = nullptr);

// The wire names of the Wendle at 127.0.0.1:port, from the cache while
// fresh.
std::optional<WireNames> WireNamesAt(const base::Context& ctx, http::Client& client, int port,
                                     WireNamesCache& cache);

// The serving device the Wendle at 127.0.0.1:port names (empty when it
// names none); nullopt when it did not answer its list.
std::optional<std::string> AskServingAt(const base::Context& ctx, http::Client& client, int port,
                                        WireNamesCache& cache);

// One pass over the rows: the authority's station when it answers at all,
// else the first other tunnel or self-less station that names a device.
std::optional<std::string> AskServingOf(const base::Context& ctx, http::Client& client,
                                        const std::vector<frontdoor::Peer>& rows,
                                        const std::string& authority_id, WireNamesCache& cache);

}  // namespace dovand
