// Key pair making, public-key derivation and the X25519 shared secret, on the
// WireGuard module's X25519.
#include "engine/keys.h"

#include <algorithm>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "wireguard/crypto.h"

namespace engine {

namespace {

namespace wgc = wireguard::crypto;

// The all-zero product: the base point cannot give it for a clamped scalar,
// and a peer key gives it only when it is of low order.
const base::Error kAllZero("X25519 gives the all-zero value, the mark of a low-order point");

// Copies raw key bytes into a WireGuard key.
wireguard::Key ToKey(std::string_view raw) {
  wireguard::Key k{};
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

std::string FromKey(const wireguard::Key& k) { return std::string(k.begin(), k.end()); }

// Clears a string that held key bytes.
void Wipe(std::string& s) {
  wgc::Wipe({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  s.clear();
}

// Standard base64 of exactly kKeyLen bytes, or nothing.
std::optional<wireguard::Key> DecodeKey(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return std::nullopt;
  std::optional<wireguard::Key> key;
  if (raw->size() == kKeyLen) key = ToKey(*raw);
  Wipe(*raw);
  return key;
}

base::Result<std::string> DerivePublic(const wireguard::Key& private_key) {
  wireguard::Key pub = wgc::PublicKey(private_key);
  if (wgc::IsZero(pub)) return base::Fail(base::Wrap(kAllZero, "derive public key"));
  return base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

}  // namespace

base::Result<Keypair> GenerateKeypair() {
  std::string random = base::RandomBytes(kKeyLen);
  wireguard::Key priv = ToKey(random);
  Wipe(random);
  wgc::Clamp(priv);
  auto pub = DerivePublic(priv);
  std::string raw = FromKey(priv);
  wgc::Wipe(priv);
  if (!pub) {
    Wipe(raw);
    return base::Fail(pub.error());
  }
  Keypair pair{base::Base64Encode(raw), std::move(*pub)};
  Wipe(raw);
  return pair;
}

base::Result<std::string> PublicKeyFromPrivate(std::string_view private_key) {
  auto raw = base::Base64Decode(private_key);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "private key is not valid base64"));
  if (raw->size() != kKeyLen) {
    const size_t n = raw->size();
    Wipe(*raw);
    return base::Failf("private key decodes to {} bytes, want {}", n, kKeyLen);
  }
  wireguard::Key priv = ToKey(*raw);
  Wipe(*raw);
  auto pub = DerivePublic(priv);
  wgc::Wipe(priv);
  return pub;
}

base::Result<std::string> SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key) {
  std::optional<wireguard::Key> priv = DecodeKey(private_key);
  if (!priv) return base::Failf("engine: this device's private key is not a key");
  std::optional<wireguard::Key> peer = DecodeKey(peer_public_key);
  if (!peer) {
    wgc::Wipe(*priv);
    return base::Failf("engine: peer key {} is not a key", base::Quote(peer_public_key));
  }
  wireguard::Key shared{};
  const bool ok = wgc::X25519(shared, *priv, *peer);
  wgc::Wipe(*priv);
  if (!ok) return base::Fail(base::Wrap(kAllZero, "engine: shared secret"));
  std::string out = FromKey(shared);
  wgc::Wipe(shared);
  return out;
}

}  // namespace engine
