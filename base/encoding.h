// Byte encodings, hashes and randomness.
//
// Byte strings are std::string throughout (std::string_view for input): a
// key, a digest or a random token is a std::string of raw bytes, and its
// text forms are std::string as well.
//
// The base64 decoders are strict: the alphabet of the variant only, the
// padding exactly as the variant has it, zero bits after the last byte, no
// whitespace or line breaks anywhere. Callers that accept wrapped text (the
// GitHub contents API wraps its base64 at 60 columns) remove the line breaks
// first. Decoding runs in constant time, so keys may pass through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Standard alphabet (+/), with padding: keys, signatures, GitHub content.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// URL alphabet (-_), with padding.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);
// URL alphabet without padding (JOSE, ACME).
std::string RawBase64URLEncode(std::string_view bytes);
Result<std::string> RawBase64URLDecode(std::string_view text);

// Lower-case hex; decoding takes either case. Errors as Go's encoding/hex:
// "encoding/hex: odd length hex string", "encoding/hex: invalid byte: U+0067 'g'".
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

// FNV-1a over the bytes.
uint32_t Fnv1a32(std::string_view bytes);
uint64_t Fnv1a64(std::string_view bytes);

// SHA-256 of the bytes, raw and as lower-case hex.
std::array<uint8_t, 32> Sha256(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

// n bytes from the operating system's random source.
std::string RandomBytes(size_t n);

// Whether a and b are equal, in time that depends on their length only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
