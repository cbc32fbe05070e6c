// Base64 and the random source on libsodium, SHA-256 on OpenSSL EVP, hex
// and FNV-1a by hand.
#include "base/encoding.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

namespace base {

namespace {

void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be keyed
    return true;
  }();
  (void)ready;
}

std::string Encode64(std::string_view bytes, int variant) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Constant-time byte comparisons: 0xFF when true, 0 when false. Both sides
// are bytes widened to unsigned, so every difference fits in nine bits.
uint8_t CtEqual(unsigned a, unsigned b) { return static_cast<uint8_t>(((a ^ b) - 1) >> 8); }
uint8_t CtInRange(unsigned c, unsigned lo, unsigned hi) {
  return static_cast<uint8_t>(~(((c - lo) >> 8) | ((hi - c) >> 8)));
}

// 0xFF when c belongs to the variant's text: its 64 digits, and "=" where the
// variant pads. Branch-free, like the decoding that follows.
uint8_t InAlphabet(uint8_t c, int variant) {
  const bool url = variant != sodium_base64_VARIANT_ORIGINAL;
  const bool pads = variant != sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  const uint8_t digits = CtInRange(c, 'A', 'Z') | CtInRange(c, 'a', 'z') | CtInRange(c, '0', '9');
  const uint8_t extra =
      url ? (CtEqual(c, '-') | CtEqual(c, '_')) : (CtEqual(c, '+') | CtEqual(c, '/'));
  const uint8_t pad = pads ? CtEqual(c, '=') : 0;
  return digits | extra | pad;
}

// The offset of the first byte of text outside the variant's alphabet, or
// text.size() when there is none. Every byte is looked at the same way, so
// the time depends on the length only.
size_t FirstForeignByte(std::string_view text, int variant) {
  size_t first = text.size();
  uint8_t seen = 0;  // 0xFF once a foreign byte has been met
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t foreign =
        static_cast<uint8_t>(~InAlphabet(static_cast<uint8_t>(text[i]), variant));
    const size_t take = size_t{0} - ((foreign & ~seen) & 1);  // all ones for the first only
    first = (first & ~take) | (i & take);
    seen |= foreign;
  }
  return first;
}

// libsodium decodes in constant time and, given no characters to ignore and
// no end pointer, refuses anything but one canonical encoding: whitespace,
// missing, extra or misplaced padding, non-zero trailing bits and trailing
// data. It does not refuse every foreign character: 1.0.18 reads each byte
// from 0x80 to 0xFF as the digit 63, so "AAA\xff" would decode as "AAA/".
// The alphabet is therefore checked here first.
Result<std::string> Decode64(std::string_view text, int variant) {
  if (const size_t at = FirstForeignByte(text, variant); at != text.size()) {
    return Failf("illegal base64 data at input byte {}", at);
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr, variant) != 0) {
    // Ask again for where decoding stopped, to name the offending byte.
    const char* end = nullptr;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                      text.size(), nullptr, &n, &end, variant);
    sodium_memzero(out.data(), out.size());
    const size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    return Failf("illegal base64 data at input byte {}", at);
  }
  out.resize(n);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view b) { return Encode64(b, sodium_base64_VARIANT_ORIGINAL); }
Result<std::string> Base64Decode(std::string_view t) {
  return Decode64(t, sodium_base64_VARIANT_ORIGINAL);
}
std::string Base64URLEncode(std::string_view b) {
  return Encode64(b, sodium_base64_VARIANT_URLSAFE);
}
Result<std::string> Base64URLDecode(std::string_view t) {
  return Decode64(t, sodium_base64_VARIANT_URLSAFE);
}
std::string RawBase64URLEncode(std::string_view b) {
  return Encode64(b, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
Result<std::string> RawBase64URLDecode(std::string_view t) {
  return Decode64(t, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto invalid = [](char c) {
    // Go prints the byte as the rune of that number, quoted when printable:
    // U+0067 'g', U+00E9 'é', U+000A.
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F) return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", b, c);
    if (b >= 0xA1 && b != 0xAD) {
      const char utf8[] = {static_cast<char>(0xC0 | b >> 6), static_cast<char>(0x80 | (b & 0x3F))};
      return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", b, std::string_view(utf8, 2));
    }
    return Failf("encoding/hex: invalid byte: U+{:04X}", b);
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return invalid(text[i]);
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return invalid(text[i + 1]);
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    // An invalid last byte is reported before the odd length.
    if (nibble(text[i]) < 0) return invalid(text[i]);
    return Failf("encoding/hex: odd length hex string");
  }
  return out;
}

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::array<uint8_t, 32> Sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  // EVP_Digest fails only when the library cannot run SHA-256 at all.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  const auto d = Sha256(bytes);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
