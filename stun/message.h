// STUN binding messages (RFC 5389): the one request we send and the answers
// we read back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace stun {

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTransactionIDSize = 12;
inline constexpr uint32_t kMagicCookie = 0x2112A442;

using MessageType = uint16_t;
inline constexpr MessageType kBindingRequest = 0x0001;
inline constexpr MessageType kBindingSuccess = 0x0101;
inline constexpr MessageType kBindingError = 0x0111;

using TransactionID = std::array<uint8_t, kTransactionIDSize>;

struct Message {
  MessageType Type = 0;
  stun::TransactionID TransactionID{};
  base::AddrPort MappedAddress;  // invalid when the message carried none
};

// The 20-byte binding request for id.
std::array<uint8_t, kHeaderSize> MarshalRequest(const TransactionID& id);

// A binding success answer carrying XOR-MAPPED-ADDRESS, as a server sends it
// (for the test servers).
std::vector<uint8_t> MarshalBindingSuccess(const TransactionID& id, const base::AddrPort& mapped);

// 12 random bytes, or "stun: draw a transaction id: %w".
base::Result<TransactionID> NewTransactionID();

// Whether a datagram looks like STUN: at least 20 bytes, the two top bits of
// the first byte clear and the magic cookie in bytes 4-7.
bool IsMessage(std::span<const uint8_t> datagram);

base::Result<Message> Parse(std::span<const uint8_t> datagram);

}  // namespace stun
