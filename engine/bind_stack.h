// The engine's datagram stack: the binds between the WireGuard device and
// the home UDP port, built bottom-up by New and handed to the device by its
// top layer.
//
// The full stack is four layers (demultiplexer, candidate prober, relay
// bind, dual-stack socket bind). This engine's stack holds the bottom layer
// alone, the SplitBind that owns the sockets, so:
// - there is no candidate prober: `probe` is null, candidate lists are not
//   registered anywhere, and a datagram the device sends to a peer's probe
//   address goes nowhere;
// - there is no relay bind: `relay` refuses to engage, saying so;
// - there is no demultiplexer: `setSTUNHandler` is empty, so STUN answers
//   reaching the port are not handed to the STUN client (discovery's STUN
//   walks then find nothing; announced and mapped endpoints still count).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "engine/seams.h"
#include "wireguard/bind.h"

namespace engine {

// The candidate prober as the engine drives it.
class candidateProber {
 public:
  virtual ~candidateProber() = default;
  virtual base::Status SetCandidates(std::string_view device_id, const std::vector<std::string>& candidates) = 0;
  virtual void Forget(std::string_view device_id) = 0;
};

// The relay layer as the engine drives it.
class relayLayer {
 public:
  virtual ~relayLayer() = default;
  virtual void SetDialer(RelayDialer dialer) = 0;
  // Dials the peer's relay session; errors carry their own "engine: ".
  virtual base::Status Engage(std::string_view device_id) = 0;
  virtual void Disengage(std::string_view device_id) = 0;
  virtual bool Engaged(std::string_view device_id) = 0;
};

// Where the demultiplexer hands STUN messages (bytes valid during the call).
using stunHandler = std::function<void(std::span<const uint8_t> message, const base::AddrPort& from)>;

struct bindStack {
  std::shared_ptr<wireguard::Bind> top;     // handed to the device
  std::shared_ptr<wireguard::Bind> bottom;  // the SplitBind
  std::shared_ptr<candidateProber> probe;   // null: no prober in the stack
  std::shared_ptr<relayLayer> relay;        // never null
  std::function<void(stunHandler)> setSTUNHandler;  // empty: no demultiplexer
};

// Sends one datagram from the home port to a destination given as text
// ("ip:port"): "engine: send a datagram to %q: %w" when the text is no
// address or the send fails. The STUN client sends this way.
base::Status sendDatagram(wireguard::Bind& bind, std::span<const uint8_t> payload, std::string_view to);

// Builds the stack bottom-up.
bindStack buildBindStack();

// The relay layer of a stack without a relay bind: keeps the dialer it is
// given and refuses to engage.
std::shared_ptr<relayLayer> noRelayBind();

}  // namespace engine
