// The peer stamp and the stamped backend ingress.
//
// On a station the backend port of this device's overlay address is served
// by an HTTP reverse proxy to the backend on 127.0.0.1 at the same port. It
// drops every copy of the three stamp headers a caller sent and sets its
// own: the daemon's token always, the caller's overlay address whenever the
// caller's remote address can be read, the caller's device id when that
// address belongs to a current peer. Requests under the queue lane's
// prefixes go to the lane, stamped the same way.
//
// Threads: one HTTP server, a thread per connection (drain::Server); the
// stamp reads the engine's current peers through the device lookup on each
// request.
//
// Secrets: the token is a secret of this process; it is written into the
// backend's request and nowhere else (no log line, no error text). A failed
// exchange is answered with a fixed text: the addresses and causes in the
// error are for the log, not for the calling peer.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "drain/server.h"
#include "engine/doors/bridge.h"
#include "engine/doors/listeners.h"
#include "engine/doors/peer_proxies.h"
#include "http/proxy.h"

namespace upstream {
class Lane;
}

namespace engine {

struct Config;

inline constexpr std::string_view kPeerTokenHeader = "X-Coravel-Peer-Token";
inline constexpr std::string_view kPeerAddressHeader = "X-Coravel-Peer-Address";
inline constexpr std::string_view kPeerDeviceHeader = "X-Coravel-Peer-Device";
inline constexpr std::array<std::string_view, 3> kPeerStampHeaders = {
    kPeerTokenHeader, kPeerAddressHeader, kPeerDeviceHeader};

// Settings of the stamped ingress's proxy and server.
inline constexpr int kStampedMaxIdleConns = 8;
inline constexpr base::Duration kStampedIdleConnTimeout = base::seconds(30);
inline constexpr base::Duration kStampedServerIdleTimeout = base::seconds(90);
// A caller's request head must arrive within this, from its first byte.
inline constexpr base::Duration kStampedReadHeaderTimeout = base::seconds(10);
// Each write to a caller must move within this: a caller that stops
// reading loses its connection, while a long answer that keeps moving (a
// large download, an event stream) is never cut.
inline constexpr base::Duration kStampedWriteStallTimeout = base::seconds(30);

// What a caller is told when the backend cannot be reached or its answer
// broke off; the cause goes to the log only.
inline constexpr std::string_view kStampedNotSentText = "cannot reach this station's Wendle";
inline constexpr std::string_view kStampedBrokeOffText =
    "this station's Wendle took the request, but its answer broke off; it may have been done";

// Overlay address -> device id ("" for no current peer).
using DeviceLookup = std::function<std::string(const base::IPAddr&)>;

// The caller's address of a remote address text: host and port split (the
// whole text is the host when that fails), brackets stripped, parsed; an
// IPv4-mapped address becomes IPv4.
std::optional<base::IPAddr> SourceAddr(std::string_view remote);

// The stamping step of a request rewrite. Besides the three names, header
// names that equal one of them once "_" is read as "-" are dropped too:
// backends that fold those would otherwise take a forged identity.
std::function<void(http::ProxyRequest&)> Stamp(std::string token, DeviceLookup lookup);

// The queue lane must not sit on a port this device opens to the overlay,
// and it routes only behind the stamped backend ingress.
base::Status checkQueueLane(const Config& cfg, const upstream::Lane* lane);

class StampedIngress final : public drain::Door {
 public:
  void StopAccepting() override { door_->StopAccepting(); }
  base::Status Drain(const base::Context& ctx) override { return door_->Drain(ctx); }
  base::Status Close() { return door_->Close(); }
  // Open connections from a caller address (InUse).
  int liveFrom(const base::IPAddr& a) const { return live_->count(a); }
  int port() const { return port_; }

  friend base::Result<std::shared_ptr<StampedIngress>> startStampedIngressOn(
      std::shared_ptr<netio::Listener> l, int port, std::string token, DeviceLookup lookup,
      std::shared_ptr<upstream::Lane> lane, LineLogger logger);

 private:
  StampedIngress() = default;
  std::shared_ptr<drain::Server> door_;
  std::shared_ptr<netio::Listener> listener_;
  LineLogger logger_;
  std::shared_ptr<LiveByAddr> live_;
  std::shared_ptr<http::ReverseProxy> proxy_;  // the server's handler refers to it
  int port_ = 0;
};

// Listens on the overlay address and port ("listen for peers on %s:%d: %w"),
// guards the listener and serves the stamping proxy on it.
base::Result<std::shared_ptr<StampedIngress>> startStampedIngress(
    const OverlayNet& net, const base::IPAddr& addr, int port, std::string token,
    DeviceLookup lookup, const ListenerGuard& guard, std::shared_ptr<upstream::Lane> lane,
    LineLogger logger);
// The same on a listener already guarded: keepalive and counting are added.
base::Result<std::shared_ptr<StampedIngress>> startStampedIngressOn(
    std::shared_ptr<netio::Listener> l, int port, std::string token, DeviceLookup lookup,
    std::shared_ptr<upstream::Lane> lane, LineLogger logger);

}  // namespace engine
