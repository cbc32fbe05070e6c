// The engine's real parts: loopback peer proxies and the ingress set on the
// overlay address, as tcpBridges and the stamped ingress.
//
// The records the engine holds (LoopbackProxy, IngressDoor) are thin
// handles over a bridge or the stamped ingress; the engine finds the bridge
// behind one with bridgeOf (DialLoopback, InUse, CloseDoor) and the live
// connections of a caller with liveFrom.
#pragma once

#include <memory>
#include <vector>

#include "engine/doors/bridge.h"
#include "engine/doors/peer_proxies.h"
#include "engine/doors/stamp.h"
#include "engine/proxies_and_doors.h"

namespace engine {

class BridgeProxy final : public LoopbackProxy {
 public:
  explicit BridgeProxy(std::shared_ptr<TcpBridge> b) : b_(std::move(b)) {}
  int Port() const override { return b_->localPort(); }
  base::Status Close() override { return b_->cut(); }
  void StopAccepting() override { b_->StopAccepting(); }
  base::Status Drain(const base::Context& ctx) override { return b_->Drain(ctx); }
  const std::shared_ptr<TcpBridge>& bridge() const { return b_; }

 private:
  std::shared_ptr<TcpBridge> b_;
};

class BridgeDoor final : public IngressDoor {
 public:
  explicit BridgeDoor(std::shared_ptr<TcpBridge> b) : b_(std::move(b)) {}
  base::Status Close() override { return b_->Close(); }
  void StopAccepting() override { b_->StopAccepting(); }
  base::Status Drain(const base::Context& ctx) override { return b_->Drain(ctx); }
  const std::shared_ptr<TcpBridge>& bridge() const { return b_; }

 private:
  std::shared_ptr<TcpBridge> b_;
};

class StampedDoor final : public IngressDoor {
 public:
  explicit StampedDoor(std::shared_ptr<StampedIngress> s) : s_(std::move(s)) {}
  base::Status Close() override { return s_->Close(); }
  void StopAccepting() override { s_->StopAccepting(); }
  base::Status Drain(const base::Context& ctx) override { return s_->Drain(ctx); }
  const std::shared_ptr<StampedIngress>& ingress() const { return s_; }

 private:
  std::shared_ptr<StampedIngress> s_;
};

// The bridge behind a proxy or door record, or null.
TcpBridge* bridgeOf(const drain::Door* d);
// Open connections a proxy or door record carries from addr.
size_t liveFrom(const drain::Door* d, const base::IPAddr& addr);

// The parts of a running engine. The overlay network can be handed in
// (kernel sockets in tests); by default it is the attached interface's. The
// bridges' waits run on the clock in t, else on the engine's.
std::shared_ptr<EngineParts> liveParts(std::shared_ptr<OverlayNet> net = nullptr,
                                       BridgeTimings t = {});

}  // namespace engine
