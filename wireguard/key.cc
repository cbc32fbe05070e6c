// Hex form of keys for the configuration protocol.
#include "wireguard/key.h"

namespace wireguard {
namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::string HexKey(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(2 * kKeySize, '0');
  for (size_t i = 0; i < kKeySize; ++i) {
    s[2 * i] = kDigits[k[i] >> 4];
    s[2 * i + 1] = kDigits[k[i] & 15];
  }
  return s;
}

std::string Base64Key(const Key& k) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= k.size(); i += 3) {
    uint32_t v = uint32_t{k[i]} << 16 | uint32_t{k[i + 1]} << 8 | k[i + 2];
    for (int j = 3; j >= 0; --j) out += kAlphabet[(v >> (6 * j)) & 63];
  }
  // 32 bytes leave two: three characters and one pad.
  uint32_t v = uint32_t{k[i]} << 16 | uint32_t{k[i + 1]} << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += kAlphabet[(v >> 6) & 63];
  out += '=';
  return out;
}

}  // namespace wireguard
