// What the local control interface reads of the engine: seven reads, in
// this order. The status route shows them, "/proxy-map" answers ProxyMap
// and "/peer-ingress" looks a peer's port up in IngressProxyMap.
//
// control::Engine is the interface the control server holds; EngineReads
// says which types offer the reads, and EngineOf adapts one of them (the
// running engine::Engine, or a fake in tests) to the interface. The
// adapter of the running engine is built once, in engine_reads.cc.
//
// One more read is optional and found at run time: "/netstack" asks the
// engine it holds for NetstackReads (dynamic_cast) and answers 404 when the
// engine lacks it. EngineOf offers it exactly when the adapted type has
// NetstackStats.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "engine/engine.h"
#include "netstack/stats.h"

namespace control {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string DeviceID() = 0;
  virtual std::map<std::string, std::map<int, int>> IngressProxyMap() = 0;
  virtual int ListenPort() = 0;
  virtual std::string MappedEndpoint() = 0;
  virtual base::IPAddr OverlayIP() = 0;
  virtual base::Result<std::vector<engine::PeerState>> PeerStates() = 0;
  virtual std::map<std::string, int> ProxyMap() = 0;
};

template <class E>
concept EngineReads = requires(E& e) {
  { e.DeviceID() } -> std::convertible_to<std::string>;
  { e.IngressProxyMap() } -> std::convertible_to<std::map<std::string, std::map<int, int>>>;
  { e.ListenPort() } -> std::convertible_to<int>;
  { e.MappedEndpoint() } -> std::convertible_to<std::string>;
  { e.OverlayIP() } -> std::convertible_to<base::IPAddr>;
  { e.PeerStates() } -> std::convertible_to<base::Result<std::vector<engine::PeerState>>>;
  { e.ProxyMap() } -> std::convertible_to<std::map<std::string, int>>;
};

// The optional read of the network stack's counters.
class NetstackReads {
 public:
  virtual ~NetstackReads() = default;
  virtual base::Result<netstack::NetstackStats> NetstackStats() = 0;
};

template <class E>
concept HasNetstackStats = requires(E& e) {
  { e.NetstackStats() } -> std::convertible_to<base::Result<netstack::NetstackStats>>;
};

// EngineOf's share of the optional read: nothing for a type without it.
template <class E>
class NetstackOf {
 public:
  explicit NetstackOf(const std::shared_ptr<E>&) {}
};

template <HasNetstackStats E>
class NetstackOf<E> : public NetstackReads {
 public:
  explicit NetstackOf(std::shared_ptr<E> e) : n_(std::move(e)) {}
  base::Result<netstack::NetstackStats> NetstackStats() override { return n_->NetstackStats(); }

 private:
  std::shared_ptr<E> n_;
};

template <EngineReads E>
class EngineOf final : public Engine, public NetstackOf<E> {
 public:
  explicit EngineOf(std::shared_ptr<E> e) : NetstackOf<E>(e), e_(std::move(e)) {}
  std::string DeviceID() override { return e_->DeviceID(); }
  std::map<std::string, std::map<int, int>> IngressProxyMap() override {
    return e_->IngressProxyMap();
  }
  int ListenPort() override { return e_->ListenPort(); }
  std::string MappedEndpoint() override { return e_->MappedEndpoint(); }
  base::IPAddr OverlayIP() override { return e_->OverlayIP(); }
  base::Result<std::vector<engine::PeerState>> PeerStates() override { return e_->PeerStates(); }
  std::map<std::string, int> ProxyMap() override { return e_->ProxyMap(); }

 private:
  std::shared_ptr<E> e_;
};

// Built in engine_reads.cc.
extern template class EngineOf<engine::Engine>;

}  // namespace control
