// The relay frame: the bytes of one relay session message. A frame is one
// or more records back to back, each a 2-byte big-endian length N followed
// by N bytes of one WireGuard datagram, unchanged; no header, count,
// padding or trailer. The relay bind (relay_bind.h) builds frames with
// AppendDatagram and splits received ones with SplitFrame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace bindstack {

// The largest datagram one record can carry.
inline constexpr size_t kRelayMaxDatagram = 65535;

// What SplitFrame's errors wrap.
inline const base::Error errRelayFrameTruncated = base::NewSentinel("engine: truncated relay frame");

// Appends one record (length, then datagram) to frame. A datagram over
// 65535 bytes cannot be framed and leaves frame unchanged; callers check
// first.
base::Status AppendDatagram(std::vector<uint8_t>& frame, std::span<const uint8_t> datagram);

// The datagrams of a frame, in order, as views into it (a record of length
// 0 gives an empty datagram). A frame that does not split into whole
// records gives no datagrams at all: a damaged frame is dropped whole.
base::Result<std::vector<std::span<const uint8_t>>> SplitFrame(std::span<const uint8_t> frame);

}  // namespace bindstack
