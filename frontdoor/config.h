// What one front door is given (Config) and the disk keep it may consult
// (Keep). The same code serves every web door of the daemon, each built by
// its owner with its own Config: the local front door (Addr, Peers, Dial,
// Logf, OnRoute, SameSiteOnly), the overlay front door (Routes, Fenced,
// Caller, Stamp), the HTTPS link (Aliases, NoRoad, FencedReachesPeers) and
// the link door (Only and the hold, page and keep settings).
//
// Every function field may be absent; absent means the feature is off
// unless its comment says otherwise. The door calls them on its connection
// threads, concurrently, so each must be safe for that and quick: the door
// adds no time-out of its own around them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "frontdoor/peer.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/server.h"

namespace frontdoor {

// How long a label stays known after it was last seen among the rows, and
// how long a request for a known label that left the rows waits for it.
inline constexpr base::Duration kKnownNameMemory = base::seconds(600);
inline constexpr base::Duration kKnownNameHold = base::seconds(10);

// The disk keep of immutable answers (single-road mode only).
class Keep {
 public:
  virtual ~Keep() = default;
  // Answers r from disk when it can; true when it did.
  virtual bool Answered(http::ResponseWriter& w, http::Request& r) = 0;
  // Answers r from disk when it can, else runs produce (the door's proxy
  // step for the road), keeping an immutable answer on the way.
  virtual void Serve(http::ResponseWriter& w, http::Request& r, const http::Handler& produce) = 0;
};

struct Config {
  // The TCP address Serve listens on (port 0: any); ServeListener ignores it.
  std::string Addr;
  // The current road rows; asked afresh for every host-routed request and
  // every look while a name is awaited. Absent: no rows.
  std::function<std::vector<Peer>()> Peers;
  // The door's log: one formatted line a call (the daemon's printer).
  // Absent: nothing is logged.
  std::function<void(std::string_view line)> Logf;
  // Host names that stand for a label; consulted before label routing.
  std::function<std::map<std::string, std::string>()> Aliases;
  // Single-road mode: when present the host name is ignored and every
  // request goes to the road it gives (the flag: one was found).
  std::function<std::pair<Peer, bool>()> Only;
  // How the upstream transport dials. Absent: plain TCP with a 10 s
  // connect time-out.
  http::DialFunc Dial;
  // The sentence of the no-road answer. Absent or empty: kNoRoadDefault.
  std::function<std::string()> NoRoad;
  // Control routes by exact URL path, answered by their own handlers.
  std::map<std::string, http::Handler> Routes;
  // From a caller's remote address: its device id and whether it is fenced.
  std::function<std::pair<std::string, bool>(std::string_view remote)> Fenced;
  // A fenced caller may still reach other devices' stations (never this
  // device's own).
  bool FencedReachesPeers = false;
  // Edits the requests sent to this device's own station (the peer stamp).
  std::function<void(http::ProxyRequest&)> Stamp;
  // The device id of the caller at a remote address, empty when unknown;
  // it names the caller in X-ZELT-Forwarded-Device on requests to other
  // devices' stations.
  std::function<std::string(std::string_view remote)> Caller;
  // Told of every request about to go to another device's road.
  std::function<void(const Peer&)> OnRoute;
  // Refuses resources that another site's page asks for.
  bool SameSiteOnly = false;
  // Page loads get the waiting page instead of a plain-text refusal.
  bool WaitPage = false;
  // Longest hold of a single-road call while its road is not usable
  // (0: no hold).
  base::Duration HoldFor{0};
  // Whether the single road may be used now. Absent: any found road may.
  std::function<bool(const Peer&)> HoldUsable;
  // Called when a hold spell begins; the function it gives (may be empty)
  // is told the spell's end.
  std::function<std::function<void(const HoldSpell&)>()> HoldWatch;
  // Told of the end of every observed single-road call.
  std::function<void(const CallEnd&)> Observe;
  // The disk keep; single-road mode only.
  std::shared_ptr<frontdoor::Keep> Keep;

  // Settings a test may shorten, and the clock the door's own waits (name
  // memory, awaiting a name, the hold) run on.
  base::Duration KnownNameMemory = kKnownNameMemory;
  base::Duration KnownNameHold = kKnownNameHold;
  base::Clock* Clock = nullptr;  // SystemClock() when null
};

}  // namespace frontdoor
