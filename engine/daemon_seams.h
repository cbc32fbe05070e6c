// What the engine is handed by the daemon core: the LAN dialer its proxies
// and overlay listeners use, the log function the daemon gives its
// components, and the per-process peer-stamp token. (The key source,
// Keystore, is in engine/keys.h; the relay sessions and their dialer, which
// the relay bind carries, are in bindstack/relay_session.h.)
//
// These are small seams: the LAN lane and the daemon's logger implement
// them elsewhere; tests give fakes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netio/conn.h"

namespace engine {

// The daemon's print function: writes one line, never fails.
using Logf = std::function<void(std::string_view line)>;

// The LAN lane, as the loopback proxies and overlay listeners use it.
// Every operation may be called from any thread.
class LANDialer {
 public:
  virtual ~LANDialer() = default;
  // A connection that counts its bytes as overlay traffic of the peer.
  virtual std::shared_ptr<netio::Conn> Count(std::string_view device_id,
                                             std::shared_ptr<netio::Conn> conn) = 0;
  // The peer's backend over the LAN lane, or null when the lane does not
  // carry the call.
  virtual std::shared_ptr<netio::Conn> Dial(const base::Context& ctx,
                                            std::string_view device_id) = 0;
  // A connection that counts as overlay traffic of the peer and starts
  // the peer's riding clock (an overlay connection made because the lane
  // did not carry the call).
  virtual std::shared_ptr<netio::Conn> Wrap(std::string_view device_id,
                                            std::shared_ptr<netio::Conn> conn) = 0;
};

// Bytes of randomness in a peer-stamp token.
inline constexpr size_t kPeerStampTokenBytes = 16;

// A fresh per-process peer-stamp token: 16 random bytes as 32 lower-case
// hex digits. Made once when the daemon is made.
std::string NewPeerStampToken();

}  // namespace engine
