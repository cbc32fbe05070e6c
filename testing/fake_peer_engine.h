// A PeerEngine for tests: holds the applied peer list, answers peer states
// from it, and records every call.
//
// Each applied peer has a state with its configured overlay address; its
// live endpoint is the one set with SetLive (else the peer's own endpoint)
// and its last handshake the one set with SetHandshake (else none). Failures
// of SetPeers, PeerStates and EngageRelay are injected. With CheckPeerLists, SetPeers
// refuses a whole list as the engine does: a repeated device id, a key that
// is not 32 bytes of standard base64 or that another peer holds (compared
// decoded), an overlay address that is not IPv4, that another peer holds or
// that is this device's own. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/ip.h"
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
    if (engage_err_) return base::Fail(engage_err_);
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
    if (self_ip_) {
      if (auto checked = CheckList(peers); !checked) return checked;
    }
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
  // The live endpoint follows the applied one again.
  void ClearLive(const std::string& id) {
    std::lock_guard lock(mu_);
    live_.erase(id);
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
  void FailEngageRelay(base::Error err) {
    std::lock_guard lock(mu_);
    engage_err_ = std::move(err);
  }
  void FailPeerStates(base::Error err) {
    std::lock_guard lock(mu_);
    states_err_ = std::move(err);
  }
  // Checks every list as the engine does, for a device holding self_ip.
  void CheckPeerLists(std::string_view self_ip) {
    std::lock_guard lock(mu_);
    self_ip_ = base::IPAddr::Parse(self_ip).value();
  }

 private:
  base::Status CheckList(const std::vector<engine::Peer>& peers) const {
    std::set<std::string> ids;
    std::map<std::string, std::string> keys;  // decoded key -> device id
    std::map<base::IPAddr, std::string> ips{{*self_ip_, "this device"}};
    for (const engine::Peer& p : peers) {
      if (!ids.insert(p.DeviceID).second) {
        return base::Failf("engine: set peers: {} twice", p.DeviceID);
      }
      auto key = base::Base64Decode(p.PublicKey);
      if (!key || key->size() != 32) {
        return base::Failf("engine: set peers: {} public_key", p.DeviceID);
      }
      if (auto [it, fresh] = keys.emplace(*key, p.DeviceID); !fresh) {
        return base::Failf("engine: set peers: {} and {} share one public_key", it->second,
                           p.DeviceID);
      }
      auto ip = base::IPAddr::Parse(p.OverlayIP);
      if (!ip || !ip->Is4()) return base::Failf("engine: set peers: {} overlay_ip", p.DeviceID);
      if (auto [it, fresh] = ips.emplace(*ip, p.DeviceID); !fresh) {
        return base::Failf("engine: set peers: {} and {} share one overlay_ip", it->second,
                           p.DeviceID);
      }
    }
    return base::Ok();
  }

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
  base::Error engage_err_;
  std::optional<base::IPAddr> self_ip_;  // set: lists are checked
};

}  // namespace syncer::testing
