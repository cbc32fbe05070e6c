// The engine's loopback proxies and ingress doors, as the engine's core
// (New, SetPeers, Close) drives them.
//
// EngineParts is the seam: New hands it the overlay network and the other
// things proxies and doors need once the device is up, SetPeers starts and
// cuts proxies through it, and New opens the ingress doors through it. The
// engine holds only what it returns: LoopbackProxy and IngressDoor records
// that are drain doors.
//
// The engine runs with liveParts() (engine/doors/live_proxies_and_doors.h):
// bridges on loopback and on the overlay address. noProxiesOrDoors() starts
// and opens nothing (see engine/proxies_and_doors.cc). Tests hand in
// recording parts to watch the core start, carry over and cut proxies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "drain/drain.h"
#include "engine/daemon_seams.h"
#include "engine/peer_list.h"

namespace netstack {
class Interface;
}
namespace upstream {
class Lane;
}

namespace engine {

// A peer's port proxied to loopback (its backend or one ingress port).
class LoopbackProxy : public drain::Door {
 public:
  // The loopback port it listens on.
  virtual int Port() const = 0;
  // Cuts the proxy and every connection it carries.
  virtual base::Status Close() = 0;
};

// A door on this device's overlay address.
class IngressDoor : public drain::Door {
 public:
  virtual base::Status Close() = 0;
};

// What New hands the parts once the device is up.
struct PartsEnv {
  std::shared_ptr<netstack::Interface> net;        // the overlay network
  std::function<void(std::string_view)> logError;  // the device's error logger
  std::shared_ptr<LANDialer> lan;                  // or none
  // The demand notice, called with a device id when a proxy dials a peer;
  // empty until the engine has a demand hook.
  std::function<void(const std::string& device_id)> notice;
  // This device's overlay address, the queue lane (or none), the guards of
  // overlay listeners (every port; the backend port) and the stamp's device
  // lookup (engine/doors/listeners.h, engine/doors/stamp.h).
  base::IPAddr overlayIP;
  std::shared_ptr<upstream::Lane> queue;
  std::function<std::shared_ptr<netio::Listener>(std::shared_ptr<netio::Listener>)> guard,
      guardService;
  std::function<std::string(const base::IPAddr&)> deviceAt;
  // The engine's clock, which the bridges' waits run on.
  base::Clock* clock = nullptr;
};

// The ports New opens on the overlay address, and how.
struct IngressPlan {
  struct Door {
    int port = 0;
    bool backend = false;  // the backend port: refuses denied and fenced peers
    bool stamped = false;  // the backend port with a peer-stamp token
  };
  std::vector<Door> doors;  // backend port first, then the ingress ports, each once
  std::string token;        // the peer-stamp token
};

class EngineParts {
 public:
  virtual ~EngineParts() = default;
  virtual void Attach(const PartsEnv& env) = 0;
  // Starts a proxy for the peer's backend port, or for one of its ingress
  // ports, on the previous loopback port when one is given (0: any). Null
  // when this part starts no proxies.
  virtual base::Result<std::shared_ptr<LoopbackProxy>> StartBackendProxy(const PeerEntry& e,
                                                                         int previous_port) = 0;
  virtual base::Result<std::shared_ptr<LoopbackProxy>> StartIngressProxy(const PeerEntry& e,
                                                                         int peer_port,
                                                                         int previous_port) = 0;
  // Cuts retired proxies; the errors joined.
  virtual base::Status CutProxies(const std::vector<std::shared_ptr<LoopbackProxy>>& retired) = 0;
  // Opens the ingress doors; on a failure the doors opened so far are
  // closed and the error returned.
  virtual base::Result<std::vector<std::shared_ptr<IngressDoor>>> OpenIngress(
      const IngressPlan& plan) = 0;
};

// The parts of an engine without proxies or doors (today's engine).
std::shared_ptr<EngineParts> noProxiesOrDoors();

}  // namespace engine
