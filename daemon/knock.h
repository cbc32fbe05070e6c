// The knock: a member that wants a cold peer asks the authority, which
// every member can reach, to tell that peer; the peer then reaches for the
// member as if a local request wanted it, so both ends punch at once.
//
// Both legs are served by the knock door, "/.coravel/knock" on each
// device's overlay front door. The door runs on the front door's
// connection threads; the hooks it is given read the daemon under its lock
// and return at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "http/client.h"
#include "http/server.h"
#include "membership/snapshot.h"

namespace dovand {

// The whole exchange of one knock leg.
inline constexpr base::Duration kKnockTimeout = base::seconds(10);
// The most body the knock door reads.
inline constexpr size_t kKnockBodyMax = 1024;
// The most of a refusal's text the knocking side reads.
inline constexpr size_t kKnockAnswerMax = 256;
inline constexpr std::string_view kKnockPath = "/.coravel/knock";

// One leg: POST {"target", "from"} (each left out when empty) to the door,
// every connection dialled by dial whatever the address asked. 204 is
// success; another status fails with "%d: %s" (status, trimmed text).
base::Status postKnock(const base::Context& ctx, const http::DialFunc& dial,
                       const base::AddrPort& door, std::string_view target, std::string_view from);

// What the door reads of the daemon, copied under its lock.
struct KnockFacts {
  std::string role;
  std::string self_id;
  membership::Snapshot snapshot;
  std::function<void(std::string_view)> demand;  // may be empty
};

struct KnockDoorHooks {
  // The device at a remote address ("ip:port"), "" when no peer is there.
  std::function<std::string(std::string_view remote)> caller;
  std::function<KnockFacts()> facts;
  // A peer's overlay address, none when it is not a peer.
  std::function<std::optional<base::IPAddr>(std::string_view device_id)> addr_of;
  // The forwarding leg (postKnock over the overlay).
  std::function<base::Status(const base::Context&, const base::AddrPort& door,
                             std::string_view target, std::string_view from)>
      post;
};

http::Handler KnockDoor(KnockDoorHooks hooks);

}  // namespace dovand
