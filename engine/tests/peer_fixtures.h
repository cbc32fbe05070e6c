// Test helper: fresh keys, this device's configuration, wanted peers and
// a close on a manual clock for the engine's core tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/keys.h"

namespace engine::testing {

// A standard base64 key as the 64 hex digits the device text carries.
inline std::string Hex(std::string_view b64) { return base::HexEncode(*base::Base64Decode(b64)); }

struct Key {
  std::string priv, pub;
};
inline Key NewKey() {
  auto kp = GenerateKeypair();
  return {kp->private_key, kp->public_key};
}

// This device, holding the key, on the default WireGuard port.
inline Config SelfConfig(const Key& self) {
  Config c;
  c.DeviceID = "dev-000000000001";
  c.PrivateKey = self.priv;
  c.OverlayIP = "100.83.0.1";
  c.ListenPort = 51820;
  return c;
}

// Closes an engine that runs on clock, stepping the clock over the pause
// after the drain; Close's result.
inline base::Status CloseOnClock(Engine& e, base::ManualClock& clock) {
  std::atomic<bool> done{false};
  base::Status st;
  std::thread closer([&] {
    st = e.Close();
    done = true;
  });
  while (!done) clock.AdvanceToNext(std::chrono::milliseconds(20));
  closer.join();
  return st;
}

inline Peer MakePeer(std::string id, const Key& k, std::string ip, std::string endpoint = "",
                     std::vector<std::string> candidates = {}) {
  Peer p;
  p.DeviceID = std::move(id);
  p.PublicKey = k.pub;
  p.OverlayIP = std::move(ip);
  p.Endpoint = std::move(endpoint);
  p.Candidates = std::move(candidates);
  return p;
}

}  // namespace engine::testing
