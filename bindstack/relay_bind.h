// RelayBind: the relay layer, third of the engine's datagram stack. When no
// direct path to a peer works, the engine engages the relay for it: a relay
// session to the peer (a leg) is dialled and registered under the peer's
// relay address (fd52:4c59::/32, addresses.h), and the peer's WireGuard
// endpoint is pointed there. Then:
// - datagrams the device sends to a relay address are batched into relay
//   frames (relay_frame.h) and written to the leg's session: a frame leaves
//   once it holds 8192 bytes, or 20 ms after its first datagram, and never
//   grows past the largest session message (relay_session.h): a datagram
//   that would take it past that starts the next frame;
// - frames arriving on a leg are split into datagrams and handed to the
//   device by one extra receive function, with the peer's relay address as
//   their source, so the device answers the peer over the same leg. A
//   message too large for the leg's buffer is dropped and counted; the leg
//   goes on.
// Sends to other addresses, and the rest of the contract, go unchanged to
// the layer below (the dual-stack socket bind).
//
// Threads: each leg has a write task and a read task, owned by this bind's
// task group and joined by its destructor. The flush timers run on the
// clock's timer facility (one shared timer thread for the system clock),
// never a thread per leg. The device's threads call Send; the relay receive
// function runs on a receive thread of the device.
//
// Locks: the bind's lock guards the leg tables and the open state; it is
// never held while a leg's lock is taken, a session is touched or a dial
// runs. A leg's lock guards its pending frame and timer and is never held
// across a session call or a timer's Stop. The write queue (64 frames) and
// the inbox (1024 datagrams) are bounded and never block a sender: a full
// queue drops, and WireGuard recovers the loss like any lost datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "bindstack/relay_session.h"
#include "wireguard/bind.h"

namespace bindstack {

// How long a relay dial may take.
inline constexpr base::Duration kRelayDialTimeout = base::seconds(10);
// How long a datagram waits for company before its frame leaves.
inline constexpr base::Duration kRelayFlushInterval = base::milliseconds(20);
// A frame holding this many bytes leaves at once. A frame never holds more
// than kRelayMaxMessage (relay_session.h), the size of a leg's read buffer.
inline constexpr size_t kRelayFlushBytes = 8192;
static_assert(kRelayFlushBytes < kRelayMaxMessage);
// Frames a leg holds for its write task.
inline constexpr size_t kRelayWriteQueue = 64;
// Received datagrams waiting for the relay receive function.
inline constexpr size_t kRelayInboxSize = 1024;

inline const base::Error errRelayNoDialer = base::NewSentinel("engine: no relay dialer is set");
inline const base::Error errRelayNoSession =
    base::NewSentinel("engine: no relay session is engaged");
inline const base::Error errRelaySessionEnd =
    base::NewSentinel("engine: the relay session is closed");
inline const base::Error errRelayBindClosed = base::NewSentinel("engine: the relay bind is closed");
inline const base::Error errRelayAddressInUse =
    base::NewSentinel("engine: the relay address is in use");

class RelayBind final : public wireguard::Bind {
 public:
  // Flush timers and dial time-outs run on clock.
  explicit RelayBind(std::shared_ptr<wireguard::Bind> inner,
                     base::Clock& clock = base::SystemClock());
  // Closes every leg and joins their tasks.
  ~RelayBind() override;
  RelayBind(const RelayBind&) = delete;
  RelayBind& operator=(const RelayBind&) = delete;

  // The dialer that engaging uses; the engine's SetRelayDialer sets it.
  void SetDialer(RelayDialer dialer);
  // Dials a relay session to the peer and registers it, unless one is
  // registered already. Runs the dial on the calling thread, without a lock,
  // for at most kRelayDialTimeout. Two engages of one peer at once leave one
  // leg; both succeed. A bind that was closed (and not opened again) takes
  // no leg: the engage fails with errRelayBindClosed, and a session dialled
  // while Close ran is closed at once. Neither does a peer whose relay
  // address another peer's leg holds (errRelayAddressInUse): the first leg
  // keeps the address.
  base::Status Engage(std::string_view device_id);
  // Ends the peer's leg, if any.
  void Disengage(std::string_view device_id);
  // Whether a leg is registered for the peer. A leg whose session the far
  // side ended is retired by its read task without any call from the engine.
  bool Engaged(std::string_view device_id);
  // Received frames that did not split into whole records.
  uint64_t FramingErrors() const;
  // Received messages too large for a leg's buffer, dropped.
  uint64_t OversizedMessages() const;
  // The legs' write and read tasks still running.
  size_t LegTasks();

  // The layer below's receive functions, then the relay receive function.
  base::Result<wireguard::BindOpened> Open(uint16_t port) override;
  // Ends every leg, then closes the layer below; until the next Open no leg
  // is engaged. Datagrams waiting in the inbox are delivered after the next
  // Open; the dialer stays set.
  base::Status Close() override;
  // A relay address goes to the peer's leg (the port is not looked at);
  // anything else to the layer below.
  base::Status Send(std::span<const wireguard::Bytes> datagrams,
                    const wireguard::Endpoint& to) override;
  // A relay address stays as it is; other text is the layer below's.
  base::Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override;
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  // What the legs' tasks and the relay receive function share with the
  // bind, and one leg (both defined with the bind).
  struct core;
  class RelayLeg;

  const std::shared_ptr<wireguard::Bind> inner_;
  base::Clock& clock_;
  const std::shared_ptr<core> core_;
  base::TaskGroup tasks_;  // every leg's write and read task
};

// A RelayBind over inner: no legs, no dialer, not open.
std::shared_ptr<RelayBind> NewRelayBind(std::shared_ptr<wireguard::Bind> inner,
                                        base::Clock& clock = base::SystemClock());

}  // namespace bindstack
