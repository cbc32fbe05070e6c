// The parts of an engine that has no loopback proxies and no ingress doors.
//
// This is what the engine runs with until the bridges and doors exist: it
// starts no proxy and opens no door, and says so by returning none, so a
// peer's ProxyMap entry is simply absent and nothing listens on the overlay
// address. It never pretends a port is served.
#include "engine/proxies_and_doors.h"

namespace engine {
namespace {

class NoParts final : public EngineParts {
 public:
  void Attach(const PartsEnv&) override {}
  base::Result<std::shared_ptr<LoopbackProxy>> StartBackendProxy(const PeerEntry&, int) override {
    return std::shared_ptr<LoopbackProxy>();
  }
  base::Result<std::shared_ptr<LoopbackProxy>> StartIngressProxy(const PeerEntry&, int,
                                                                 int) override {
    return std::shared_ptr<LoopbackProxy>();
  }
  base::Status CutProxies(const std::vector<std::shared_ptr<LoopbackProxy>>&) override {
    return base::Ok();
  }
  base::Result<std::vector<std::shared_ptr<IngressDoor>>> OpenIngress(const IngressPlan&) override {
    return std::vector<std::shared_ptr<IngressDoor>>{};
  }
};

}  // namespace

std::shared_ptr<EngineParts> noProxiesOrDoors() { return std::make_shared<NoParts>(); }

}  // namespace engine
