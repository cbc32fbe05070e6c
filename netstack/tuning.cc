// tuneOverlayTCP: the overlay's TCP settings on the stack.
#include "netstack/tuning.h"

#include <algorithm>

#include "base/text.h"

namespace netstack {

// Turns a buffer cap and the constants of tuning.h into setter calls on the stack. CapRange works
// out one range, which tuneOverlayTCP gives to the receive and the send buffers before it sets the
// remaining options. The first refusal ends the run, and nothing here undoes the settings made
// before it.
BufferRange CapRange(int64_t cap) {
  int64_t max = std::max(cap, kTcpBufferFloor);
  // The floor is applied again after the division: 10000 / 4 = 2500 becomes 4096, which keeps
  // minimum <= default <= maximum.
  int64_t def = std::max(max / 4, kTcpBufferFloor);
  return {size_t(kTcpBufferFloor), size_t(def), size_t(max)};
}

base::Status tuneOverlayTCP(Stack& stack, int64_t buffer_cap) {
  if (buffer_cap > 0) {
    BufferRange r = CapRange(buffer_cap);
    if (auto s = stack.SetTCPReceiveBufferRange(r); !s) {
      return base::Failf("engine: cap the TCP receive buffers at {}: {}", r.Max, s.error().text());
    }
    if (auto s = stack.SetTCPSendBufferRange(r); !s) {
      return base::Failf("engine: cap the TCP send buffers at {}: {}", r.Max, s.error().text());
    }
  }
  if (auto s = stack.SetTCPMaxRTO(kOverlayMaxRTO); !s) {
    return base::Failf("engine: bound the TCP resend backoff at {}: {}",
                       base::FormatDuration(kOverlayMaxRTO), s.error().text());
  }
  if (auto s = stack.SetTCPRecovery(kOverlayLossDetection); !s) {
    return base::Failf("engine: switch the overlay TCP's RACK loss detection off: {}",
                       s.error().text());
  }
  if (auto s = stack.SetTCPCongestionControl(kOverlayCongestionControl); !s) {
    return base::Failf("engine: set the overlay TCP's congestion control to {}: {}",
                       kOverlayCongestionControl, s.error().text());
  }
  return base::Ok();
}

}  // namespace netstack
