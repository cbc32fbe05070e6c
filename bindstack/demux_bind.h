// DemuxBind: the top of the engine's datagram stack, the bind the WireGuard
// device drives. Every datagram that reaches the home UDP port or arrives
// over a relay session passes its classifying receive functions: WireGuard
// messages go on to the device, STUN messages go to the STUN handler (the
// engine's STUN client), and everything else is counted and dropped.
//
// The STUN client sends its binding requests through SendDatagram, so a
// STUN server sees the address and port the WireGuard traffic uses.
// Sending, endpoint parsing, marks, batch size and closing are the layer
// below's (the candidate prober), unchanged.
//
// The classifying receive functions run on the device's receive threads,
// several at once; the handler is called on them without a lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "wireguard/bind.h"

namespace bindstack {

// Where STUN messages go: the bytes live in the device's receive buffer and
// are valid only during the call (copy what is kept); the source is the
// datagram's.
using STUNHandler =
    std::function<void(std::span<const uint8_t> message, const base::AddrPort& from)>;

// The highest WireGuard message type (transport data).
inline constexpr uint8_t kWgMaxMessageType = 4;

// At least 4 bytes, a type of 1 to 4, then three zero bytes.
bool isWireGuard(std::span<const uint8_t> datagram);

class DemuxBind final : public wireguard::Bind {
 public:
  explicit DemuxBind(std::shared_ptr<wireguard::Bind> inner);

  // Replaces the STUN handler; callable at any time, from any thread.
  void SetSTUNHandler(STUNHandler handler);
  // Sends payload as one datagram to destination ("ip:port"), through the
  // layer below. Any thread.
  base::Status SendDatagram(std::span<const uint8_t> payload, std::string_view destination);
  // Datagrams that were neither WireGuard nor STUN.
  uint64_t Dropped() const { return state_->dropped.load(); }

  // Opens the layer below and wraps each of its receive functions, in order.
  base::Result<wireguard::BindOpened> Open(uint16_t port) override;
  base::Status Close() override { return inner_->Close(); }
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Status Send(std::span<const wireguard::Bytes> datagrams,
                    const wireguard::Endpoint& to) override {
    return inner_->Send(datagrams, to);
  }
  base::Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  // What the classifying receive functions share with the bind; they hold
  // it, so they stay valid however long the device keeps them.
  struct State {
    std::shared_mutex mu;  // guards handler; never held across the handler's call
    STUNHandler handler;
    std::atomic<uint64_t> dropped{0};
  };

  static wireguard::ReceiveFunc classify(wireguard::ReceiveFunc inner,
                                         std::shared_ptr<State> state);
  static void divert(State& state, std::span<const uint8_t> message,
                     const wireguard::Endpoint& from);

  const std::shared_ptr<wireguard::Bind> inner_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A DemuxBind over inner, with no handler and nothing dropped yet.
std::shared_ptr<DemuxBind> NewDemuxBind(std::shared_ptr<wireguard::Bind> inner);

}  // namespace bindstack
