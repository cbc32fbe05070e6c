// The parts of an engine that has no loopback proxies and no ingress doors.
//
// This is what the engine runs with until the bridges and doors exist: it
// starts no proxy and opens no door, and says so by returning none, so a
// peer's ProxyMap entry is simply absent and nothing listens on the overlay
// address. It never pretends a port is served.
#include "engine/proxies_and_doors.h"

namespace engine {
namespace {

class noParts final : public engineParts {
 public:
  void Attach(const partsEnv&) override {}
  base::Result<std::shared_ptr<loopbackProxy>> StartBackendProxy(const peerEntry&, int) override {
    return std::shared_ptr<loopbackProxy>();
  }
  base::Result<std::shared_ptr<loopbackProxy>> StartIngressProxy(const peerEntry&, int, int) override {
    return std::shared_ptr<loopbackProxy>();
  }
  base::Status CutProxies(const std::vector<std::shared_ptr<loopbackProxy>>&) override { return base::Ok(); }
  base::Result<std::vector<std::shared_ptr<ingressDoor>>> OpenIngress(const ingressPlan&) override {
    return std::vector<std::shared_ptr<ingressDoor>>{};
  }
};

}  // namespace

std::shared_ptr<engineParts> noProxiesOrDoors() { return std::make_shared<noParts>(); }

}  // namespace engine
