// Test helper: fresh keys and wanted peers for the engine's core tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "engine/keys.h"
#include "engine/config.h"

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
