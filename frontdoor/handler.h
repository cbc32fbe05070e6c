// The door's handler: the copy of the Config, the port its landing page
// links to, the bounded upstream transport, the hold gate and the name
// memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frontdoor/config.h"
#include "frontdoor/hold.h"
#include "http/client.h"
#include "http/server.h"

namespace frontdoor {

// Labels seen among the rows, with the time each was last seen.
class NameMemory {
 public:
  NameMemory(base::Duration memory, base::Clock& clock) : memory_(memory), clock_(clock) {}
  // Notes every label as seen now.
  void see(const std::map<std::string, Peer>& names);
  // Whether label was seen within the memory; a stale entry is forgotten.
  bool known(const std::string& label);

 private:
  const base::Duration memory_;
  base::Clock& clock_;
  std::mutex mu_;  // guards seen_; held only while it is read or updated
  std::map<std::string, base::SteadyTime> seen_;
};

// What rides along with one request through the proxy step.
struct CallMarks {
  bool fenced = false;  // a fenced caller let through by FencedReachesPeers
  std::string fencedID;
  bool observed = false;  // single-road mode with Observe: report the end
  base::SteadyTime arrival{};
  base::Duration held{0};
};

struct Handler {
  Handler(Config c, int door_port, std::shared_ptr<http::RoundTripper> t);

  void serve(http::ResponseWriter& w, http::Request& r);

  // Single-road mode and host routing (Config.Only absent).
  void serveOnly(http::ResponseWriter& w, http::Request& r, CallMarks marks);
  void serveByHost(http::ResponseWriter& w, http::Request& r, const CallMarks& marks);
  // The rows by label, each label noted as seen.
  std::map<std::string, Peer> currentNames();
  // Looks for label every kHoldLook until KnownNameHold has passed; none
  // when it did not come back or the caller went away (gone set).
  std::optional<Peer> await(const std::string& label, const base::Context& ctx, bool& gone);
  // The proxy step to row p (proxy.cc).
  void proxyTo(http::ResponseWriter& w, http::Request& r, const Peer& p, const CallMarks& marks);

  std::string noRoad() const;
  void refuseFenced(http::ResponseWriter& w, const http::Request& r, const std::string& id);
  // A line of the door's own, after "frontdoor: ".
  void log(std::string_view line) const;

  const Config cfg;
  const int port;
  base::Clock& clock;
  const std::shared_ptr<http::RoundTripper> transport;
  HoldGate gate;
  NameMemory names;
};

}  // namespace frontdoor
