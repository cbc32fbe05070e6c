// Endpoint discovery: the public addresses under which other devices reach
// this device's home UDP port, from the announced endpoint, the router's port
// mapping and two hedged STUN walks (IPv4 and IPv6) run side by side.
//
// Also the STUN server list: its syntax, its check and its default.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/sync.h"
#include "stun/client.h"

namespace engine {

// Time a walk waits on a silent server before it asks the next one too.
inline constexpr base::Duration kStunHedgeAfter = base::milliseconds(500);

// The built-in STUN servers, used when the configuration names none: an
// IPv6 literal first, then host names. A setting: tests never reach them.
const std::vector<std::string>& defaultSTUNServers();

// Splits "host:port" ("[v6]:port"); the errors name the entry.
base::Result<std::pair<std::string, uint16_t>> splitSTUNServer(std::string_view server);

// Checks a configured list ("stun_servers: %w" around the first bad entry);
// an empty list is valid (the built-in list then applies).
base::Status ValidateSTUNServers(const std::vector<std::string>& servers);

// An endpoint text that does not parse counts as IPv4.
bool endpointIsV4(std::string_view endpoint);

// Looks a host name up for one family only ("ip4" or "ip6").
using Resolver = std::function<base::Result<std::vector<base::IPAddr>>(
    const base::Context& ctx, const std::string& host, std::string_view family)>;
// The system resolver (getaddrinfo with the family's address family).
Resolver SystemResolver();

// The addresses of one server for a walk's family; none (and no error) when
// the server is a literal of the other family.
base::Result<std::vector<base::AddrPort>> resolveSTUNServer(const base::Context& ctx,
                                                            std::string_view server,
                                                            std::string_view family,
                                                            const Resolver& resolve);

struct WalkResult {
  std::string observed;  // "ip:port", empty when none
  std::string account;   // one line describing the walk
  base::Error err;

  const std::string& accountOr(const std::string& none) const {
    return account.empty() ? none : account;
  }
};

// What discovery needs of the engine.
struct Discovery {
  stun::Client* client = nullptr;       // the engine's one STUN client
  std::vector<std::string> servers;     // the engine's STUN server list
  std::string announceEndpoint;         // configured "ip:port", or empty
  std::function<std::string()> mapped;  // the port-mapped endpoint, or empty
  base::Clock* clock = &base::SystemClock();
  Resolver resolve = SystemResolver();
  // Owns the walks' server tasks, which a walk does not wait for: a host
  // name lookup cannot be cut short, so a walk returns once it has its
  // answer or its context ends, and a lookup still running finishes on its
  // own. The owner keeps client and clock alive until it has joined the
  // group (the engine, at Close). Without one, a walk joins its tasks
  // before it returns.
  std::shared_ptr<base::TaskGroup> tasks;

  // One walk down the server list for a family, hedging silent servers;
  // returns when a server answers, every server has failed, or ctx ends.
  WalkResult walkSTUN(const base::Context& ctx, std::string_view family) const;

  struct Found {
    std::vector<std::string> endpoints;  // IPv4 ones first, then the IPv6 one
    std::string account;                 // always set
    base::Error err;                     // only when no endpoint was found
  };
  Found DiscoverEndpoints(const base::Context& ctx) const;
};

}  // namespace engine
