// The demand hook: the engine's one report of "somebody wants to talk to
// this peer", raised when a loopback proxy dials a peer, when a routed
// overlay listener accepts a connection from one, and when the daemon's
// front door asks (Engine::Demand).
//
// fire calls the installed function on a task of its own, at most one call
// in flight per device; a wish for a device whose call still runs is
// dropped, not queued. The hook's lock guards fn_ and pending_ only and is
// never held while the function runs, so the function may take the
// syncer's locks. The tasks are joined when the hook goes (the engine's
// end).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/ip.h"
#include "base/sync.h"
#include "engine/doors/listeners.h"

namespace engine {

using DemandFunc = std::function<void(const std::string& device_id)>;

class DemandHook {
 public:
  ~DemandHook();
  // Installs or replaces the function.
  void set(DemandFunc fn);
  // Calls the function with the device id on a task, unless the id is
  // empty, no function is installed or a call for it still runs.
  void fire(const std::string& device_id);
  // Whether a call for the device runs now.
  bool pending(const std::string& device_id);

 private:
  std::mutex mu_;  // guards fn_, pending_
  DemandFunc fn_;
  std::set<std::string> pending_;
  base::TaskGroup tasks_;
};

// Calls notice with the caller's overlay address of every accepted
// connection whose remote address parses; hands every connection on.
class DemandListener final : public ListenerWrapper {
 public:
  DemandListener(std::shared_ptr<netio::Listener> inner,
                 std::function<void(const base::IPAddr&)> notice)
      : ListenerWrapper(std::move(inner)), notice_(std::move(notice)) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override;

 private:
  std::function<void(const base::IPAddr&)> notice_;
};

}  // namespace engine
