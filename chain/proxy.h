// One chain proxy: a loopback HTTP server whose reverse proxy sends every
// request to the authority's overlay front door, naming its station by
// label in the Host header. Private to the chain set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/ip.h"
#include "chain/plan.h"
#include "chain/set.h"
#include "drain/drain.h"

namespace drain {
class Server;
}

namespace chain {

// The words for an authority whose id is not known.
inline constexpr std::string_view kSomeAuthority = "this network's authority";
// The URL host of a forwarded request while no authority door is known.
inline constexpr std::string_view kNoAuthorityHost = "authority.invalid";

// The authority every proxy forwards to, written by Reconcile and read by
// each proxy's dial and rewrite.
class Upstream {
 public:
  DialFunc dial;
  base::Duration dial_timeout;
  std::function<void(std::string_view)> logf;

  void Store(base::AddrPort addr, std::string id) {
    std::lock_guard lk(mu_);
    addr_ = addr;
    id_ = std::move(id);
  }
  std::pair<base::AddrPort, std::string> Load() const {
    std::lock_guard lk(mu_);
    return {addr_, id_};
  }

 private:
  mutable std::mutex mu_;  // guards addr_ and id_; a leaf, held only to copy
  base::AddrPort addr_;    // invalid while no door is known
  std::string id_;
};

class Proxy : public drain::Door {
 public:
  // Listens on the station's stable loopback port, else any free one, and
  // serves. "chain: %s: listen on loopback: %w" when neither can be had.
  static base::Result<std::shared_ptr<Proxy>> Start(Target target,
                                                    std::shared_ptr<Upstream> upstream);
  ~Proxy() override;

  int Port() const { return port_; }
  Target target() const;
  void SetTarget(Target t);

  void StopAccepting() override;
  // "chain: close the port for %s: %w" on failure.
  base::Status Drain(const base::Context& ctx) override;

  struct State;  // proxy.cc: what the handler reads

 private:
  Proxy() = default;
  std::string device_id_;
  int port_ = 0;
  std::shared_ptr<State> state_;
  std::shared_ptr<drain::Server> server_;
};

}  // namespace chain
