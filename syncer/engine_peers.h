// EnginePeers: the overlay engine as the syncer's PeerEngine.
//
// Every operation goes straight to the engine, whose operations may be
// called from any thread and never call back into the syncer. The daemon
// makes one when it brings an overlay up and hands it to NewSyncer.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "syncer/peer_engine.h"

namespace syncer {

class EnginePeers final : public PeerEngine {
 public:
  explicit EnginePeers(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  base::Status DisengageRelay(std::string_view device_id) override {
    return engine_->DisengageRelay(device_id);
  }
  base::Status EngageRelay(std::string_view device_id) override {
    return engine_->EngageRelay(device_id);
  }
  bool InUse(std::string_view device_id) override { return engine_->InUse(device_id); }
  base::Result<std::vector<engine::PeerState>> PeerStates() override {
    return engine_->PeerStates();
  }
  base::Status Poke(std::string_view device_id) override { return engine_->Poke(device_id); }
  base::Status RebindPeer(std::string_view device_id) override {
    return engine_->RebindPeer(device_id);
  }
  base::Status Redial(std::string_view device_id) override { return engine_->Redial(device_id); }
  bool RelayEngaged(std::string_view device_id) override {
    return engine_->RelayEngaged(device_id);
  }
  base::Status SetPeers(const std::vector<engine::Peer>& peers) override {
    return engine_->SetPeers(peers);
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
};

}  // namespace syncer
