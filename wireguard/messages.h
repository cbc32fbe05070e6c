// Wire layout of the four messages: field offsets, and little-endian reads
// and writes of the indices and counters. Every message starts with its type
// byte and three zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wireguard/constants.h"

namespace wireguard::wire {

// Handshake initiation (148 bytes).
namespace initiation {
inline constexpr size_t kSender = 4;
inline constexpr size_t kEphemeral = 8;
inline constexpr size_t kStatic = 40;     // 32 + 16
inline constexpr size_t kTimestamp = 88;  // 12 + 16
inline constexpr size_t kMac1 = 116;
inline constexpr size_t kMac2 = 132;
}  // namespace initiation

// Handshake response (92 bytes).
namespace response {
inline constexpr size_t kSender = 4;
inline constexpr size_t kReceiver = 8;
inline constexpr size_t kEphemeral = 12;
inline constexpr size_t kEmpty = 44;  // 0 + 16
inline constexpr size_t kMac1 = 60;
inline constexpr size_t kMac2 = 76;
}  // namespace response

// Cookie reply (64 bytes).
namespace cookie_reply {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kNonce = 8;
inline constexpr size_t kCookie = 32;  // 16 + 16
}  // namespace cookie_reply

// Transport data (16-byte header, then the sealed packet).
namespace transport {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kCounter = 8;
inline constexpr size_t kData = 16;
}  // namespace transport

inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutType(uint8_t* p, uint8_t type) {
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
}

}  // namespace wireguard::wire
