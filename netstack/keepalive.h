// Keepalive on overlay TCP connections.
//
// Every overlay connection the engine carries gets keepalive: first probe
// after 10 s of silence, then one every 5 s, three in all, and a user
// time-out of 25 s (the death time) for data the peer does not acknowledge.
// A peer that has gone silent thus ends the connection about 25 s after it
// was last heard. Tests pass shorter parameters.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "netio/conn.h"

namespace netstack {

class OverlayConn;

struct KeepaliveParams {
  base::Duration Idle{0};
  base::Duration Interval{0};
  int Count = 0;
  // Idle + Interval x Count.
  base::Duration DeathTime() const { return Idle + Interval * Count; }
};

inline constexpr KeepaliveParams kOverlayKeepalive{base::seconds(10), base::seconds(5), 3};

// The overlay TCP connection under c's wrappers (netio::Underlying), or null.
OverlayConn* AsOverlayTCP(const std::shared_ptr<netio::Conn>& c);
// Whether c itself is an overlay TCP connection (no unwrapping).
bool IsOverlayTCP(netio::Conn& c);

// Switches keepalive on for the overlay connection under c's wrappers, in
// this order: idle, interval, count, user time-out (the death time), on.
// A connection that is no overlay TCP connection is left alone (no error).
// Errors: "overlay keepalive: no endpoint behind the connection",
// "overlay keepalive: idle: %v", "... interval: %v", "... count: %v",
// "... user timeout: %v".
base::Status keepaliveIfOverlay(const std::shared_ptr<netio::Conn>& c,
                                const KeepaliveParams& p = kOverlayKeepalive);

// A listener whose Accept switches the overlay keepalive on for every
// connection it returns (a failure to do so is ignored); Close and
// LocalAddr are the inner listener's.
class KeepaliveListener final : public netio::Listener {
 public:
  explicit KeepaliveListener(std::shared_ptr<netio::Listener> inner,
                             KeepaliveParams p = kOverlayKeepalive);

  base::Result<std::shared_ptr<netio::Conn>> Accept() override;
  base::Status Close() override;
  netio::Addr LocalAddr() const override;

 private:
  std::shared_ptr<netio::Listener> inner_;
  KeepaliveParams params_;
};

}  // namespace netstack
