// Recording proxies for the engine's core: each started proxy gets the
// loopback port it was asked to reopen, or a fresh one; starts, cuts and
// drains are recorded, and a start or the ingress doors can be made to fail.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/proxies_and_doors.h"

namespace engine::testing {

// Stands in for the proxy and ingress layer without opening a socket: RecordingParts hands out
// FakeProxy objects that carry little more than a name and a port, and writes what it was asked to
// do as text into a PartsLog. The test, the parts and each proxy hold that one log through a
// shared_ptr, so a test can read events or switch failures on between calls to the engine.
struct PartsLog {
  std::mutex mu;  // guards every field
  std::vector<std::string>
      events;  // "start dev-a:0 @40001", "cut dev-a:0 @40001", "drain ...", "doors ..."
  std::string failStartOf;  // device id whose proxy start fails
  bool failDoors = false;
  // The last fresh port given out. Start increments before use, so the first one is 40001.
  int nextPort = 40000;
  // Raised by Start and lowered by CutProxies; closing or draining a proxy leaves it alone.
  int live = 0;  // proxies started and not cut

  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so the caller can compare it while more events are added.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // Forgets the events only: live, nextPort and the failure switches carry over.
  void Clear() {
    std::lock_guard lk(mu);
    events.clear();
  }
};

class FakeProxy final : public LoopbackProxy {
 public:
  FakeProxy(std::shared_ptr<PartsLog> log, std::string name, int port)
      : log_(std::move(log)), name_(std::move(name)), port_(port) {}
  int Port() const override { return port_; }
  base::Status Close() override { return base::Ok(); }
  void StopAccepting() override {}
  base::Status Drain(const base::Context&) override {
    log_->Add(fmt::format("drain {}", name_));
    return base::Ok();
  }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<PartsLog> log_;
  std::string name_;
  int port_;
};

class RecordingParts final : public EngineParts {
 public:
  explicit RecordingParts(std::shared_ptr<PartsLog> log) : log_(std::move(log)) {}

  void Attach(const PartsEnv&) override {}
  base::Result<std::shared_ptr<LoopbackProxy>> StartBackendProxy(const PeerEntry& e,
                                                                 int prev) override {
    // A backend proxy is named with peer port 0, as in dev-a:0.
    return Start(e.config.DeviceID, 0, prev);
  }
  base::Result<std::shared_ptr<LoopbackProxy>> StartIngressProxy(const PeerEntry& e, int port,
                                                                 int prev) override {
    return Start(e.config.DeviceID, port, prev);
  }
  base::Status CutProxies(const std::vector<std::shared_ptr<LoopbackProxy>>& retired) override {
    for (const auto& p : retired) {
      // The cast is unchecked. It holds for proxies made by Start, which are FakeProxy objects; a
      // proxy of another type must not be passed in.
      auto* fp = static_cast<FakeProxy*>(p.get());
      // The event is pushed directly because Add would lock mu again, and std::mutex is not
      // recursive.
      std::lock_guard lk(log_->mu);
      log_->events.push_back(fmt::format("cut {} @{}", fp->name(), fp->Port()));
      --log_->live;
    }
    return base::Ok();
  }
  base::Result<std::vector<std::shared_ptr<IngressDoor>>> OpenIngress(
      const IngressPlan& plan) override {
    std::lock_guard lk(log_->mu);
    std::string ports;
    for (const auto& d : plan.doors) {
      ports += fmt::format(" {}{}", d.port, d.stamped ? "(stamped)" : d.backend ? "(backend)" : "");
    }
    // Recorded before the failure check, so a failed opening still leaves its event. Port 80 and a
    // stamped port 443 give "doors 80 443(stamped)"; stamped wins when a door is also backend.
    log_->events.push_back("doors" + ports);
    if (log_->failDoors)
      return base::Failf("open the ingress door on port {}: boom", plan.doors.back().port);
    return std::vector<std::shared_ptr<IngressDoor>>{};
  }

 private:
  base::Result<std::shared_ptr<LoopbackProxy>> Start(const std::string& id, int peer_port,
                                                     int prev) {
    std::lock_guard lk(log_->mu);
    // Fails before anything changes: no event, no port used up, live as it was.
    if (id == log_->failStartOf) return base::Failf("start the proxy for {}: boom", id);
    // A nonzero prev is given back as it is and does not move nextPort: prev 40001 yields 40001
    // again, and a later start with prev 0 takes the next fresh number.
    int port = prev != 0 ? prev : ++log_->nextPort;
    std::string name = fmt::format("{}:{}", id, peer_port);
    log_->events.push_back(fmt::format("start {} @{}", name, port));
    ++log_->live;
    return std::shared_ptr<LoopbackProxy>(std::make_shared<FakeProxy>(log_, name, port));
  }

  std::shared_ptr<PartsLog> log_;
};

}  // namespace engine::testing
