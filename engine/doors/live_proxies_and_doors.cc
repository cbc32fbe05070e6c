// The real engineParts: peer proxies on loopback and the ingress set.
#include "engine/doors/live_proxies_and_doors.h"

#include <fmt/format.h>

#include "engine/doors/ingress.h"

namespace engine {

tcpBridge* bridgeOf(const drain::Door* d) {
  if (auto* p = dynamic_cast<const bridgeProxy*>(d)) return p->bridge().get();
  if (auto* b = dynamic_cast<const bridgeDoor*>(d)) return b->bridge().get();
  return nullptr;
}

size_t liveFrom(const drain::Door* d, const base::IPAddr& addr) {
  if (auto* s = dynamic_cast<const stampedDoor*>(d)) return static_cast<size_t>(s->ingress()->liveFrom(addr));
  if (tcpBridge* b = bridgeOf(d)) return b->liveFrom(addr);
  return 0;
}

namespace {

class partsLive final : public engineParts {
 public:
  partsLive(std::shared_ptr<overlayNet> net, bridgeTimings t) : net_(std::move(net)), timings_(t) {}

  void Attach(const partsEnv& env) override {
    env_ = env;
    if (!net_) net_ = std::make_shared<overlayNet>(overlayOf(env.net));
    if (!timings_.clock) timings_.clock = env.clock;
  }

  base::Result<std::shared_ptr<loopbackProxy>> StartBackendProxy(const peerEntry& e, int previous_port) override {
    auto b = startPeerProxy(*net_, previous_port, env_.logError, env_.lan, env_.notice, e, timings_);
    if (!b) return base::Fail(b.error());
    return std::shared_ptr<loopbackProxy>(std::make_shared<bridgeProxy>(*b));
  }

  base::Result<std::shared_ptr<loopbackProxy>> StartIngressProxy(const peerEntry& e, int peer_port,
                                                                 int previous_port) override {
    auto b = startPeerIngressProxy(*net_, peer_port, previous_port, env_.logError, env_.notice, e, timings_);
    if (!b) return base::Fail(b.error());
    return std::shared_ptr<loopbackProxy>(std::make_shared<bridgeProxy>(*b));
  }

  base::Status CutProxies(const std::vector<std::shared_ptr<loopbackProxy>>& retired) override {
    std::vector<base::Error> errs;
    for (const auto& p : retired) {
      if (!p) continue;
      if (auto st = p->Close(); !st) errs.push_back(st.error());
    }
    if (base::Error e = base::Join(std::move(errs))) return base::Fail(e);
    return base::Ok();
  }

  base::Result<std::vector<std::shared_ptr<ingressDoor>>> OpenIngress(const ingressPlan& plan) override {
    std::vector<std::shared_ptr<ingressDoor>> opened;
    for (const auto& d : plan.doors) {
      auto door = open(d, plan.token);
      if (!door) {
        for (const auto& o : opened) (void)o->Close();
        return base::Fail(door.error());
      }
      if (*door) opened.push_back(*door);
    }
    return opened;
  }

 private:
  base::Result<std::shared_ptr<ingressDoor>> open(const ingressPlan::door& d, const std::string& token) {
    const listenerGuard& guard = d.backend ? env_.guardService : env_.guard;
    if (d.stamped) {
      auto s = startStampedIngress(*net_, env_.overlayIP, d.port, token, env_.deviceAt, guard, env_.queue,
                                   env_.logError);
      if (!s) return base::Fail(s.error());
      return std::shared_ptr<ingressDoor>(std::make_shared<stampedDoor>(*s));
    }
    auto b = startBackendIngress(*net_, env_.overlayIP, d.port, guard, env_.logError, timings_);
    if (!b) return base::Fail(b.error());
    if (!*b) return std::shared_ptr<ingressDoor>();
    return std::shared_ptr<ingressDoor>(std::make_shared<bridgeDoor>(*b));
  }

  std::shared_ptr<overlayNet> net_;
  bridgeTimings timings_;
  partsEnv env_;
};

}  // namespace

std::shared_ptr<engineParts> liveParts(std::shared_ptr<overlayNet> net, bridgeTimings t) {
  return std::make_shared<partsLive>(std::move(net), t);
}

}  // namespace engine
