// The relay frame: the bytes of one relay session message. A frame is one
// or more records back to back, each a 2-byte big-endian length N followed
// by N bytes of one WireGuard datagram, unchanged; no header, count,
// padding or trailer. A frame is one session message, so it never exceeds
// kRelayMaxMessage (relay_session.h). The relay bind (relay_bind.h) builds frames with
// AppendDatagram and splits received ones with SplitFrame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "bindstack/relay_session.h"

namespace bindstack {

// The largest datagram the relay carries: one record alone in a frame of
// the largest message a session carries (relay_session.h).
inline constexpr size_t kRelayMaxDatagram = kRelayMaxMessage - 2;
static_assert(kRelayMaxDatagram <= 0xffff, "a record's length is two bytes");

// What SplitFrame's errors wrap.
inline const base::Error errRelayFrameTruncated =
    base::NewSentinel("engine: truncated relay frame");

// Whether one more record for a datagram of this size keeps a frame of
// frame_size bytes within kRelayMaxMessage.
bool FitsFrame(size_t frame_size, size_t datagram_size);

// Appends one record (length, then datagram) to frame. A record that would
// take the frame past kRelayMaxMessage (any datagram over kRelayMaxDatagram
// does) is refused and leaves frame unchanged; callers check first.
base::Status AppendDatagram(std::vector<uint8_t>& frame, std::span<const uint8_t> datagram);

// The datagrams of a frame, in order, as views into it (a record of length
// 0 gives an empty datagram). A frame that does not split into whole
// records gives no datagrams at all: a damaged frame is dropped whole.
base::Result<std::vector<std::span<const uint8_t>>> SplitFrame(std::span<const uint8_t> frame);

}  // namespace bindstack
