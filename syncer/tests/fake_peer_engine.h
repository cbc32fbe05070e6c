// A PeerEngine for tests: holds the applied peer list, answers peer states
// from it, and records every call.
//
// Each applied peer has a state with its configured overlay address; its
// live endpoint is the one set with SetLive (else the peer's own endpoint)
// and its last handshake the one set with SetHandshake (else none). Failures
// of SetPeers and PeerStates are injected. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "syncer/peer_engine.h"

namespace syncer::testing {

class FakePeerEngine final : public PeerEngine {
 public:
  base::Status DisengageRelay(std::string_view device_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DisengageRelay " + std::string(device_id));
    relayed_.erase(std::string(device_id));
    return base::Ok();
  }
  base::Status EngageRelay(std::string_view device_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("EngageRelay " + std::string(device_id));
    relayed_.insert(std::string(device_id));
    return base::Ok();
  }
  bool InUse(std::string_view device_id) override {
    std::lock_guard lock(mu_);
    return in_use_.contains(std::string(device_id));
  }
  base::Result<std::vector<engine::PeerState>> PeerStates() override {
    std::lock_guard lock(mu_);
    if (states_err_) return base::Fail(states_err_);
    std::vector<engine::PeerState> out;
    for (const engine::Peer& p : peers_) {
      engine::PeerState s{.DeviceID = p.DeviceID, .OverlayIP = p.OverlayIP, .Endpoint = p.Endpoint};
      if (auto live = live_.find(p.DeviceID); live != live_.end()) s.Endpoint = live->second;
      if (auto hs = handshakes_.find(p.DeviceID); hs != handshakes_.end()) {
        s.LastHandshake = hs->second;
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  base::Status Poke(std::string_view device_id) override { return Record("Poke", device_id); }
  base::Status RebindPeer(std::string_view device_id) override {
    return Record("RebindPeer", device_id);
  }
  base::Status Redial(std::string_view device_id) override { return Record("Redial", device_id); }
  bool RelayEngaged(std::string_view device_id) override {
    std::lock_guard lock(mu_);
    return relayed_.contains(std::string(device_id));
  }
  base::Status SetPeers(const std::vector<engine::Peer>& peers) override {
    std::lock_guard lock(mu_);
    set_calls_.push_back(peers);
    if (set_err_) return base::Fail(set_err_);
    peers_ = peers;
    return base::Ok();
  }

  // ---- for the test ----
  std::vector<engine::Peer> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  // Every list SetPeers was given, including refused ones.
  std::vector<std::vector<engine::Peer>> SetCalls() {
    std::lock_guard lock(mu_);
    return set_calls_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void SetHandshake(const std::string& id, base::WallTime t) {
    std::lock_guard lock(mu_);
    handshakes_[id] = t;
  }
  void SetLive(const std::string& id, std::string endpoint) {
    std::lock_guard lock(mu_);
    live_[id] = std::move(endpoint);
  }
  void SetInUse(const std::string& id, bool in_use) {
    std::lock_guard lock(mu_);
    if (in_use) {
      in_use_.insert(id);
    } else {
      in_use_.erase(id);
    }
  }
  void SetRelayed(const std::string& id, bool relayed) {
    std::lock_guard lock(mu_);
    if (relayed) {
      relayed_.insert(id);
    } else {
      relayed_.erase(id);
    }
  }
  void FailSetPeers(base::Error err) {
    std::lock_guard lock(mu_);
    set_err_ = std::move(err);
  }
  void FailPeerStates(base::Error err) {
    std::lock_guard lock(mu_);
    states_err_ = std::move(err);
  }

 private:
  base::Status Record(std::string_view op, std::string_view device_id) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(op) + " " + std::string(device_id));
    return base::Ok();
  }

  std::mutex mu_;  // guards every field below
  std::vector<engine::Peer> peers_;
  std::vector<std::vector<engine::Peer>> set_calls_;
  std::vector<std::string> calls_;
  std::map<std::string, base::WallTime> handshakes_;
  std::map<std::string, std::string> live_;
  std::set<std::string> in_use_;
  std::set<std::string> relayed_;
  base::Error set_err_;
  base::Error states_err_;
};

}  // namespace syncer::testing
