// The HTTPS link lane on the network's authority: it asks the hosted
// control plane to publish the network's link, keeps a trusted certificate
// for the link name (httpsname::Manager, DNS-01 through the control plane)
// and serves the name over TLS on overlay port 3738 through a front door
// whose only host name, the link name, leads to the serving station.
//
// One lane per running overlay (the Daemon field https_): started at
// bring-up, published again on every membership change, closed when the
// device loses the authority or the overlay stops.
//
// Threads: publish runs on the supervising thread and at start; the
// manager's Run and serve run on the lane's tasks; aliases, ready and
// current run on request and status threads.
// Locks: mu_ guards the fields below it and is never held across the
// publish call, the manager's work or the front door.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "drain/drain.h"
#include "frontdoor/config.h"
#include "frontdoor/server.h"
#include "httpsname/manager.h"
#include "netio/conn.h"

namespace hosted {
class HostedClient;
}

namespace dovand {

// How long a "publishes no links" answer holds off the next publish.
inline constexpr base::Duration kHTTPSUnconfiguredRetry = base::hours(1);
// Each publish call's limit.
inline constexpr base::Duration kHTTPSPublishTimeout = base::seconds(30);
// A TLS handshake on the link's door.
inline constexpr base::Duration kHTTPSHandshakeTimeout = base::seconds(10);

struct HttpsLaneConfig {
  // Publishes the link and is the manager's DNS lane.
  std::shared_ptr<hosted::HostedClient> hosted;
  std::function<void(std::string_view line)> logf;
  // The certificate store.
  std::filesystem::path dir;
  // The manager's settings (the daemon's options).
  std::string acme_directory;
  std::string acme_ca;  // PEM roots for the ACME server; empty: the system's
  std::shared_ptr<http::Client> http_client;
  base::Duration propagation_wait{};
  // The door: a listener on the overlay port, the rows, the link name's
  // alias table, the no-road text, the dialer, the fence and caller tests.
  std::function<base::Result<std::shared_ptr<netio::Listener>>(int port)> listen;
  std::function<std::vector<frontdoor::Peer>()> peers;
  std::function<std::map<std::string, std::string>()> aliases;
  std::function<std::string()> no_road;
  http::DialFunc dial;
  std::function<std::pair<std::string, bool>(std::string_view remote)> fenced;
  std::function<std::string(std::string_view remote)> caller;
  base::Clock* clock = nullptr;  // SystemClock() when null
};

class HttpsLane : public std::enable_shared_from_this<HttpsLane> {
 public:
  // A lane on a child context of parent; nothing published yet.
  static std::shared_ptr<HttpsLane> Make(const base::Context& parent, HttpsLaneConfig cfg);
  ~HttpsLane();

  // Publishes the link for this overlay address (paced: the same address
  // once a name is held does nothing; a "publishes no links" answer holds
  // off for kHTTPSUnconfiguredRetry). The first success opens the lane.
  void publish(const base::Context& ctx, const std::string& overlay_ip);
  // The front door runs and the manager holds a certificate.
  bool ready() const;
  std::shared_ptr<httpsname::Manager> currentManager() const;
  // The link name ("" until published).
  std::string current() const;
  // The running door, or none.
  std::shared_ptr<drain::Door> door() const;
  // Ends the lane's tasks and closes the door (drained). Safe to call more
  // than once.
  void close();
  // Logs "https link: <sentence>" when it differs from the last one.
  void noteRoad(const std::string& sentence);

 private:
  explicit HttpsLane(HttpsLaneConfig cfg) : cfg_(std::move(cfg)) {}
  void open(const std::string& name);
  void serve();
  void logf(const std::string& line) const {
    if (cfg_.logf) cfg_.logf(line);
  }
  base::Clock& clock() const { return cfg_.clock ? *cfg_.clock : base::SystemClock(); }

  const HttpsLaneConfig cfg_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;  // the manager's Run and serve

  mutable std::mutex mu_;  // guards the fields below
  std::string name_;
  std::shared_ptr<httpsname::Manager> manager_;
  std::shared_ptr<frontdoor::Server> server_;
  std::string last_ip_;
  std::string last_road_;
  std::optional<base::SteadyTime> unconfigured_at_;
  bool closed_ = false;
};

// The link name's alias table: the name to the serving station's label when
// a row has the serving device id, else to "" (the door's no-road answer).
std::map<std::string, std::string> LinkAlias(const std::string& name,
                                             const std::vector<frontdoor::Peer>& rows,
                                             const std::string& serving);

}  // namespace dovand
