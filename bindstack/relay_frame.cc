// The relay frame codec.
#include "bindstack/relay_frame.h"

namespace bindstack {

// The limit is approached by subtraction, so a huge size cannot wrap round and pass. Each test
// makes the next subtraction valid, which is why their order matters. With a frame of 32760 bytes,
// 8 are left: a datagram of 6 fits with its 2-byte length, one of 7 does not.
bool FitsFrame(size_t frame_size, size_t datagram_size) {
  return frame_size <= kRelayMaxMessage && datagram_size <= kRelayMaxMessage - frame_size &&
         2 <= kRelayMaxMessage - frame_size - datagram_size;
}

base::Status AppendDatagram(std::vector<uint8_t>& frame, std::span<const uint8_t> datagram) {
  if (datagram.size() > kRelayMaxDatagram) {
    return base::Failf("engine: relay datagram of {} bytes cannot be framed (max {})",
                       datagram.size(), kRelayMaxDatagram);
  }
  if (!FitsFrame(frame.size(), datagram.size())) {
    return base::Failf(
        "engine: relay datagram of {} bytes does not fit a frame of {} bytes (max {})",
        datagram.size(), frame.size(), kRelayMaxMessage);
  }
  // High byte first: 300 bytes is written as 1, 44. The size check above keeps the length within
  // two bytes, so the casts lose nothing.
  frame.push_back(static_cast<uint8_t>(datagram.size() >> 8));
  frame.push_back(static_cast<uint8_t>(datagram.size()));
  frame.insert(frame.end(), datagram.begin(), datagram.end());
  return base::Ok();
}

// An empty frame gives an empty list, not an error. The views are valid only as long as the
// caller's buffer is.
base::Result<std::vector<std::span<const uint8_t>>> SplitFrame(std::span<const uint8_t> frame) {
  std::vector<std::span<const uint8_t>> out;
  size_t off = 0;
  while (off < frame.size()) {
    size_t left = frame.size() - off;
    if (left < 2) {
      return base::Fail(base::Wrapf(errRelayFrameTruncated,
                                    "{}: {} trailing bytes where a 2-byte length belongs",
                                    errRelayFrameTruncated, left));
    }
    // The check for two bytes left keeps this read in bounds. Bytes 1, 44 give 256 + 44 = 300.
    size_t n = size_t{frame[off]} << 8 | frame[off + 1];
    off += 2;
    left -= 2;
    // Here left no longer counts the length bytes, so a record that passes lies wholly inside the
    // frame. A length of 0 passes too, and off has still moved by 2, so the loop ends.
    if (left < n) {
      return base::Fail(base::Wrapf(errRelayFrameTruncated,
                                    "{}: a datagram of {} bytes with only {} left",
                                    errRelayFrameTruncated, n, left));
    }
    out.push_back(frame.subspan(off, n));
    off += n;
  }
  return out;
}

}  // namespace bindstack
