// The protocol's fixed numbers: message types and sizes, the Noise names,
// and the timing rules of the WireGuard protocol (rekeying, rejection,
// retries, keep-alives, cookies), gathered here so every other file of the
// module refers to one constant.
//
// The durations a test or an interop run must cross without waiting are
// fields of Timings, defaulting to the protocol's values; the device takes a
// Timings at creation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace wireguard {

// Message types (first byte of every datagram; the next three are zero).
inline constexpr uint8_t kMessageInitiation = 1;
inline constexpr uint8_t kMessageResponse = 2;
inline constexpr uint8_t kMessageCookieReply = 3;
inline constexpr uint8_t kMessageTransport = 4;

// Sizes in bytes.
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kCookieNonceSize = 24;

inline constexpr size_t kInitiationSize = 148;      // 4+4+32+(32+16)+(12+16)+16+16
inline constexpr size_t kResponseSize = 92;         // 4+4+4+32+16+16+16
inline constexpr size_t kCookieReplySize = 64;      // 4+4+24+(16+16)
inline constexpr size_t kTransportHeaderSize = 16;  // type, receiver, counter
inline constexpr size_t kTransportOverhead = kTransportHeaderSize + kAeadTagSize;
inline constexpr size_t kMinTransportSize = kTransportOverhead;  // a keep-alive
inline constexpr size_t kPaddingMultiple = 16;
// The largest datagram the device reads or writes.
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMaxPacketSize = kMaxMessageSize - kTransportOverhead;

// Noise protocol names and labels.
inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

// Counters.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

// The replay window: 2048 bits of bitmap, of which one 64-bit word is slack
// for the ring's rotation.
inline constexpr size_t kReplayBitmapBits = 2048;
inline constexpr uint64_t kReplayWindowSize = kReplayBitmapBits - 64;

// Queues.
inline constexpr size_t kHandshakeQueueSize = 1024;
inline constexpr size_t kStagedPacketLimit = 128;
inline constexpr size_t kPeerQueueLimit = 1024;
inline constexpr size_t kCryptoQueueSize = 4096;
// A peer whose latest transport messages include forged or replayed ones
// (fewer than kPeerQueueLimit authentic ones in a row since) keeps at most
// this many in its inbound queue: a flood in its name then holds few of the
// crypto queue's places and little memory.
inline constexpr size_t kSuspectPeerQueueLimit = 16;
// Free packet elements the device keeps for reuse.
inline constexpr size_t kElementPoolSize = 4096;

// Handshake rate rules: a peer's initiations are taken at most this often,
// and, under load, one source address may send this many handshake messages
// a second with this burst.
inline constexpr base::Duration kHandshakeInitiationRate = std::chrono::milliseconds(20);
inline constexpr int kRateLimitPerSecond = 20;
inline constexpr int kRateLimitBurst = 5;

// The default MTU of the packet interface (the overlay's).
inline constexpr int kDefaultMTU = 1280;
// A peer's interface may have a larger MTU than ours; most are at most this.
inline constexpr int kCommonLinkMTU = 1500;

// The buffer a packet element starts with and the most a pooled element
// keeps: one packet of the interface's MTU (at least kCommonLinkMTU) with
// its transport header, padding and tag.
constexpr size_t ElementBufferSize(int mtu) {
  return static_cast<size_t>(mtu > kCommonLinkMTU ? mtu : kCommonLinkMTU) + kTransportOverhead +
         kPaddingMultiple;
}

// The protocol's timing rules. Tests shorten them or drive them with a
// ManualClock; the device reads them once at creation.
struct Timings {
  base::Duration rekey_after_time = std::chrono::seconds(120);
  base::Duration reject_after_time = std::chrono::seconds(180);
  base::Duration rekey_attempt_time = std::chrono::seconds(90);
  base::Duration rekey_timeout = std::chrono::seconds(5);
  // Up to this much random delay is added to every handshake retry.
  base::Duration rekey_timeout_jitter = std::chrono::milliseconds(334);
  base::Duration keepalive_timeout = std::chrono::seconds(10);
  base::Duration cookie_refresh_time = std::chrono::seconds(120);
  // A handshake queue this full puts the device under load; it stays so for
  // under_load_after once the queue drains.
  size_t under_load_queue_length = kHandshakeQueueSize / 8;
  base::Duration under_load_after = std::chrono::seconds(1);

  // How many initiations one handshake attempt sends before it gives up.
  int MaxInitiationAttempts() const { return static_cast<int>(rekey_attempt_time / rekey_timeout); }
};

}  // namespace wireguard
