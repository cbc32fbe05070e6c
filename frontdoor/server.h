// The front door: an HTTP server that picks a station's road from the
// request's host name (or always takes the one road Config.Only gives) and
// reverse-proxies the request to that road's loopback port.
//
// Routing, in order: the same-site guard, the control routes, the fence,
// then single-road mode or host routing:
//
//   wendle.localhost            the one station, else the landing page
//                               (200 with stations, 404 without)
//   <label>.wendle.localhost    that station; a label seen in the last
//                               10 minutes is awaited up to 10 s; an
//                               unknown one gets the landing page with 404
//   an alias (Config.Aliases)   the station it names
//   any other host              the landing page
//
// A failed upstream call is answered with the upstream outcome (502 and
// "not-sent" or "unknown"); at most kUpstreamConnsPerPeer calls per road are
// in flight at once, counted until each answer's head arrives.
//
// Files: server.cc (starting and stopping), handler.cc (routing, name
// memory, single-road mode), proxy.cc (the proxy step and its hooks),
// answers.cc (the answers and pages the door writes itself), bound.cc (the
// per-road bound), hold.cc (the hold gate).
//
// Threads: one per connection (the draining HTTP server); one watch task per
// hold spell, joined when the door goes. Locks: the name memory's, the
// bound's and the hold gate's are leaves, never held across a callback.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "drain/server.h"
#include "frontdoor/config.h"
#include "netio/conn.h"

namespace frontdoor {

// Upstream calls one road may have in flight at once.
inline constexpr int kUpstreamConnsPerPeer = 32;
// The waiting page's refresh and every Retry-After the door sets.
inline constexpr base::Duration kWaitRetry = base::seconds(3);
// How often an awaited name or a held road is looked at again.
inline constexpr base::Duration kHoldLook = base::milliseconds(100);

// The upstream transport: a connect time-out for the plain TCP dial, and
// the idle pool (in all, per road, how long an idle connection stays).
inline constexpr base::Duration kDialTimeout = base::seconds(10);
inline constexpr int kMaxIdleConns = 64;
inline constexpr int kMaxIdleConnsPerRoad = 16;
inline constexpr base::Duration kIdleConnTimeout = base::seconds(90);
// How long a kept-alive browser connection may wait for its next request.
inline constexpr base::Duration kServerIdleTimeout = base::seconds(90);

inline constexpr std::string_view kNoRoadDefault =
    "this device holds no road to the network's Wendle right now";
inline constexpr std::string_view kFencedHeader = "X-Dovan-Fenced";
inline constexpr std::string_view kForwardedDeviceHeader = "X-ZELT-Forwarded-Device";

struct Handler;  // handler.cc

// A running door; a drain Door. StopAccepting and Drain pass straight to
// its draining HTTP server.
class Server : public drain::Door {
 public:
  ~Server() override;

  void StopAccepting() override;
  base::Status Drain(const base::Context& ctx) override;
  // Stops accepting and drains within the drain window.
  base::Status Close();

  // The listen address ("127.0.0.1:3737") and the port.
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }

  friend base::Result<std::shared_ptr<Server>> ServeListener(std::shared_ptr<netio::Listener> l,
                                                             int port, Config cfg);

 private:
  Server() = default;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<drain::Server> door_;
  std::string addr_;
  int port_ = 0;
};

// Listens on TCP cfg.Addr and serves there. Errors: "frontdoor: listen
// address is empty", "frontdoor: listen on %s: %w", "frontdoor: listener
// has address %s, want TCP" (the listener closed first).
base::Result<std::shared_ptr<Server>> Serve(Config cfg);

// Serves on a listener made elsewhere (overlay, TLS); port is the one the
// landing page links to. "frontdoor: no listener" without one.
base::Result<std::shared_ptr<Server>> ServeListener(std::shared_ptr<netio::Listener> l, int port,
                                                    Config cfg);

}  // namespace frontdoor
