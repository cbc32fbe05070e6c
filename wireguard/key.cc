// Hex form of keys for the configuration protocol. Parsing decodes straight
// into the fixed-size key (wiped on failure), so no copy of a secret is left
// in a heap string; writing uses base's encoders.
#include "wireguard/key.h"

#include "base/encoding.h"

namespace wireguard {
namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view AsText(const Key& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}
}  // namespace

std::optional<Key> ParseHexKey(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      crypto::Wipe(k);
      return std::nullopt;
    }
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string HexKey(const Key& k) { return base::HexEncode(AsText(k)); }

std::string Base64Key(const Key& k) { return base::Base64Encode(AsText(k)); }

}  // namespace wireguard
