// The real EngineParts: peer proxies on loopback and the ingress set.
#include "engine/doors/live_proxies_and_doors.h"

#include <fmt/format.h>

#include "engine/doors/ingress.h"

namespace engine {

// Builds the engine's loopback proxies and overlay ingress doors, and finds what lies behind a
// handle again by its dynamic type. Attach has to run first: it stores the environment whose
// hooks, overlay address and lanes the start and open calls pass on. Each call starts a bridge or
// stamped ingress, wraps it in a thin handle and returns it as a base pointer. bridgeOf and
// liveFrom later undo that wrapping.
TcpBridge* bridgeOf(const drain::Door* d) {
  if (auto* p = dynamic_cast<const BridgeProxy*>(d)) return p->bridge().get();
  if (auto* b = dynamic_cast<const BridgeDoor*>(d)) return b->bridge().get();
  return nullptr;
}

// The stamped ingress is asked first because bridgeOf does not know it. A null record fails every
// cast and counts as 0.
size_t liveFrom(const drain::Door* d, const base::IPAddr& addr) {
  if (auto* s = dynamic_cast<const StampedDoor*>(d))
    return static_cast<size_t>(s->ingress()->liveFrom(addr));
  if (TcpBridge* b = bridgeOf(d)) return b->liveFrom(addr);
  return 0;
}

namespace {

class PartsLive final : public EngineParts {
 public:
  PartsLive(std::shared_ptr<OverlayNet> net, BridgeTimings t) : net_(std::move(net)), timings_(t) {}

  void Attach(const PartsEnv& env) override {
    env_ = env;
    // The attached interface serves only when no network was handed to the constructor.
    if (!net_) net_ = std::make_shared<OverlayNet>(overlayOf(env.net));
    if (!timings_.clock) timings_.clock = env.clock;
  }

  base::Result<std::shared_ptr<LoopbackProxy>> StartBackendProxy(const PeerEntry& e,
                                                                 int previous_port) override {
    auto b =
        startPeerProxy(*net_, previous_port, env_.logError, env_.lan, env_.notice, e, timings_);
    if (!b) return base::Fail(b.error());
    return std::shared_ptr<LoopbackProxy>(std::make_shared<BridgeProxy>(*b));
  }

  base::Result<std::shared_ptr<LoopbackProxy>> StartIngressProxy(const PeerEntry& e, int peer_port,
                                                                 int previous_port) override {
    auto b = startPeerIngressProxy(*net_, peer_port, previous_port, env_.logError, env_.notice, e,
                                   timings_);
    if (!b) return base::Fail(b.error());
    return std::shared_ptr<LoopbackProxy>(std::make_shared<BridgeProxy>(*b));
  }

  base::Status CutProxies(const std::vector<std::shared_ptr<LoopbackProxy>>& retired) override {
    std::vector<base::Error> errs;
    for (const auto& p : retired) {
      if (!p) continue;
      // One failed close does not stop the loop, so the remaining proxies are still cut, and the
      // errors are joined into one status afterwards.
      if (auto st = p->Close(); !st) errs.push_back(st.error());
    }
    if (base::Error e = base::Join(std::move(errs))) return base::Fail(e);
    return base::Ok();
  }

  base::Result<std::vector<std::shared_ptr<IngressDoor>>> OpenIngress(
      const IngressPlan& plan) override {
    std::vector<std::shared_ptr<IngressDoor>> opened;
    for (const auto& d : plan.doors) {
      auto door = open(d, plan.token);
      if (!door) {
        // Opening is all or nothing: if the third door fails, the first two are closed again, and
        // the caller gets the open error, not those of the closes.
        for (const auto& o : opened) (void)o->Close();
        return base::Fail(door.error());
      }
      // A null door is a success with nothing to hold, so the result can be shorter than the plan.
      if (*door) opened.push_back(*door);
    }
    return opened;
  }

 private:
  base::Result<std::shared_ptr<IngressDoor>> open(const IngressPlan::Door& d,
                                                  const std::string& token) {
    // The guard is picked before the kind of door, so a backend port gets guardService whether it
    // is stamped or bridged.
    const ListenerGuard& guard = d.backend ? env_.guardService : env_.guard;
    if (d.stamped) {
      auto s = startStampedIngress(*net_, env_.overlayIP, d.port, token, env_.deviceAt, guard,
                                   env_.queue, env_.logError);
      if (!s) return base::Fail(s.error());
      return std::shared_ptr<IngressDoor>(std::make_shared<StampedDoor>(*s));
    }
    auto b = startBackendIngress(*net_, env_.overlayIP, d.port, guard, env_.logError, timings_);
    if (!b) return base::Fail(b.error());
    if (!*b) return std::shared_ptr<IngressDoor>();
    return std::shared_ptr<IngressDoor>(std::make_shared<BridgeDoor>(*b));
  }

  std::shared_ptr<OverlayNet> net_;
  BridgeTimings timings_;
  PartsEnv env_;
};

}  // namespace

std::shared_ptr<EngineParts> liveParts(std::shared_ptr<OverlayNet> net, BridgeTimings t) {
  return std::make_shared<PartsLive>(std::move(net), t);
}

}  // namespace engine
