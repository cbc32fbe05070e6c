// The relay session contract the relay bind (relay_bind.h) carries its legs
// over: one session to one peer, and the dialer that opens one. The hosted
// relay implements it in the daemon; tests give fakes (testing/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace bindstack {

// The largest message a relay session carries: the relay bind never writes
// a longer one and reads into a buffer of exactly this size, so a frame one
// side builds always fits the other side's read.
inline constexpr size_t kRelayMaxMessage = 32768;

// What a Read's error wraps when the message was longer than the buffer:
// the message was taken off the session whole and dropped, and the session
// goes on with the next one.
inline const base::Error errRelayMessageTooLarge =
    base::NewSentinel("relay session: message too large");

// One relay session to one peer, message by message: each Write sends one
// whole frame, each Read returns one whole frame. A message longer than the
// reader's buffer is never cut short: that Read fails with an error wrapping
// errRelayMessageTooLarge and the next Read returns the next message; any
// other Read error means the session has ended.
class RelaySession {
 public:
  virtual ~RelaySession() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Write(std::span<const uint8_t> frame) = 0;
};

// Opens a relay session to a peer (the daemon's, over the hosted service).
using RelayDialer = std::function<base::Result<std::shared_ptr<RelaySession>>(
    const base::Context& ctx, std::string_view peer_device_id)>;

}  // namespace bindstack
