// The chain set: one loopback HTTP proxy (a chain proxy) for each station
// of the plan, each forwarding every request to the authority's overlay
// front door with the station's label as host, so that the authority
// carries it over its own tunnel.
//
// The daemon builds one Set with the overlay, reconciles it with a Plan on
// every membership it learns, lists its rows among the front door's road
// rows (Peers) and stops it with the other doors at tear-down. A station
// that stays in the plan keeps its proxy and port whatever its name or
// label becomes; one that leaves the plan is retired in the background
// (drained within the drain window). Each proxy asks for the station's
// stable loopback port (the engine's, so a station's road keeps its port
// across restarts) and falls back to any free loopback port.
//
// Files: set.cc (reconciling, rows, stopping), proxy.cc (one proxy: its
// listener, transport, rewrite and failure answer).
//
// Threads: per proxy, its draining HTTP server's serving task and one
// thread per connection; one task per retirement, owned by the set and
// joined by Drain and the destructor. Locks: mu_ guards open_, closed_ and
// taken_ and is held while proxies are started and stopped accepting (both
// quick); it is let go before anything drains. Under it the authority's
// lock and each proxy's lock are taken, never the other way round; those
// two are leaves, held only to copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/sync.h"
#include "chain/plan.h"
#include "drain/drain.h"
#include "frontdoor/peer.h"
#include "netio/conn.h"

namespace chain {

// The limit of one dial of the authority's front door when Config leaves
// DialTimeout at 0 or less.
inline constexpr base::Duration kDialTimeout = base::seconds(20);
// Each proxy's upstream transport: idle connections per host and in all,
// and how long one stays idle.
inline constexpr int kUpstreamPoolPerHost = 16;
inline constexpr int kUpstreamIdleConns = 64;
inline constexpr base::Duration kUpstreamIdleTimeout = base::seconds(90);
// How long a kept-alive connection to a proxy may wait for its next request.
inline constexpr base::Duration kServerIdleTimeout = base::seconds(90);

// How the proxies reach the authority's front door: a connection to addr,
// the door of the authority authority_id, within ctx.
using DialFunc = std::function<base::Result<std::shared_ptr<netio::Conn>>(
    const base::Context& ctx, const base::AddrPort& addr, std::string_view authority_id)>;

struct Config {
  // The daemon's dial prefers the LAN lane and else dials over the overlay.
  // A set without one takes only plans without targets.
  DialFunc Dial;
  // Limit of one dial (kDialTimeout when 0 or less).
  base::Duration DialTimeout{0};
  // One formatted line a call, "chain: " in front. Absent: no log.
  std::function<void(std::string_view line)> Logf;
};

class Proxy;     // chain/proxy.h
class Upstream;  // chain/proxy.h

class Set : public drain::Door {
 public:
  explicit Set(Config cfg);
  // Closes what is still open (as Close) and waits for retirements.
  ~Set() override;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Applies plan: every proxy, old and new, forwards to the plan's authority
  // from now on; stations that stay keep their proxy (their target
  // updated), stations that left are retired, new ones get a proxy. A
  // station whose proxy cannot start is left without one (the next plan
  // tries again); the start failures come back joined. Fails with "chain:
  // the set is closed" once the set is stopped, and with "chain: no way to
  // reach the authority: the set was built without a dialer" for a plan
  // with targets on a set without Dial (nothing applied then).
  base::Status Reconcile(const Plan& plan);

  // One chain row per open proxy, sorted by device id; none once closed.
  std::vector<frontdoor::Peer> Peers() const;

  // The drain door. The first StopAccepting or Drain closes the set: every
  // open proxy is taken for stopping and the set takes no plan again.
  void StopAccepting() override;
  // Stops and drains every taken proxy within ctx, then waits for the
  // retirements in progress; the drain failures joined.
  base::Status Drain(const base::Context& ctx) override;
  // Stops and drains within the drain window.
  base::Status Close();

 private:
  // Closes the set (once) and gives the proxies taken for stopping.
  std::vector<std::shared_ptr<Proxy>> takeAll();
  // Closes retired proxies on a task of their own (counted in retiring_
  // by the caller).
  void retire(std::vector<std::shared_ptr<Proxy>> retired);
  void log(std::string_view line) const;

  const Config cfg_;
  const std::shared_ptr<Upstream> upstream_;  // the authority, shared with every proxy

  mutable std::mutex mu_;  // guards open_, closed_, taken_
  std::map<std::string, std::shared_ptr<Proxy>> open_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Proxy>> taken_;

  // Retirements in progress, counted under mu_ before it is let go, so a
  // Drain that closes the set afterwards waits for them too.
  base::WaitGroup retiring_;
  base::TaskGroup tasks_;  // the retirement tasks; last, joined before the rest goes
};

}  // namespace chain
