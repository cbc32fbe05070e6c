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

// One relay session to one peer, message by message: each Write sends one
// whole frame, each Read returns one whole frame.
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
