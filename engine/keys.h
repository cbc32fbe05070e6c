// WireGuard key helpers of the engine, and the key source it is handed.
//
// Keys travel as standard base64 of 32 bytes, the form the device documents
// publish ("wg_public_key") and the key stores keep. The key stores make a
// device's pair with GenerateKeypair, enrolment publishes the public half of
// the stored key through PublicKeyFromPrivate, and the LAN lane proves a
// peer's key through SharedSecret (the engine calls it with this device's
// private key). X25519 itself is the WireGuard module's.
//
// No text here ever carries a private key: the error texts name only what
// was wrong with it. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace engine {

// Bytes of a WireGuard key.
inline constexpr size_t kKeyLen = 32;

// A device's key pair, both halves in standard base64.
struct Keypair {
  std::string private_key;
  std::string public_key;
};

// A fresh pair: 32 random bytes clamped as X25519 requires, and their public
// key.
base::Result<Keypair> GenerateKeypair();

// The public key (standard base64) of a private key in standard base64.
// Fails with "private key is not valid base64: ..." or "private key decodes
// to N bytes, want 32".
base::Result<std::string> PublicKeyFromPrivate(std::string_view private_key);

// The raw 32-byte X25519 product of a private key and a peer's public key,
// both standard base64; both ends of a pair get the same bytes. Fails with
// "engine: this device's private key is not a key", "engine: peer key \"...\"
// is not a key", or "engine: shared secret: ..." for a low-order peer key.
base::Result<std::string> SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key);

// Where the engine and enrolment get a device's WireGuard private key. The
// daemon's key stores implement it; a store with no key for the device makes
// one with GenerateKeypair, keeps it, and says so through `created`.
class Keystore {
 public:
  struct PrivateKeyResult {
    std::string key;  // standard base64 of 32 bytes
    bool created = false;
  };

  virtual ~Keystore() = default;
  // Errors begin "keystore: ".
  virtual base::Result<PrivateKeyResult> PrivateKey(std::string_view device_id) = 0;
};

}  // namespace engine
