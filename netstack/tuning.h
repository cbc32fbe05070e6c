// The overlay's TCP tuning, applied to the stack once when the engine is
// made: a cap on the TCP buffers, a bound on the resend back-off, no RACK
// loss detection, "reno" congestion control.
//
// What lwIP makes of each (see Stack): the buffer range's maximum becomes
// every new connection's receive window and send buffer (lwIP does not grow
// buffers with demand); the bound is kept by netstack's per-connection poll;
// RACK and every control but reno do not exist in lwIP, so switching RACK
// off and choosing reno are what it does anyway.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "netstack/stack.h"

namespace netstack {

inline constexpr int64_t kTcpBufferFloor = 4096;
inline constexpr base::Duration kOverlayMaxRTO = base::seconds(2);
inline constexpr int kOverlayLossDetection = kRecoveryNone;
inline constexpr const char* kOverlayCongestionControl = "reno";

// The buffer range a cap gives: {4096, max(cap/4, 4096), max(cap, 4096)}.
BufferRange CapRange(int64_t cap);

// Tunes the stack. A cap of 0 (or less) keeps the stack's buffer defaults.
// Errors: "engine: cap the TCP receive buffers at %d: %s",
// "engine: cap the TCP send buffers at %d: %s",
// "engine: bound the TCP resend backoff at %s: %s",
// "engine: switch the overlay TCP's RACK loss detection off: %s",
// "engine: set the overlay TCP's congestion control to %s: %s".
base::Status tuneOverlayTCP(Stack& stack, int64_t buffer_cap);

}  // namespace netstack
