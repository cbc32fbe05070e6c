// Interface: one network interface of the overlay stack, holding one
// overlay address, with no DNS and an MTU of 1280 by default. The engine
// makes one per running overlay; it is the overlay network that the engine's
// listeners, bridges and dials use.
//
// Its packet side carries IP packets to and from the WireGuard device:
// - DeliverPacket feeds a packet that arrived from a peer into the stack
//   (ip_input under the core lock, on the caller's thread: the device's
//   receive workers);
// - packets the stack sends are copied into a bounded queue by the netif's
//   output callback, which does nothing else, and ReadPacket hands them to
//   the device's reader thread. A full queue pushes back on the sender (TCP
//   sends again shortly) rather than losing the packet.
// The engine hands these two to the WireGuard device as its packet
// interface (wireguard::Tun).
//
// Its application side dials, listens and sends UDP on the overlay address.
//
// Close ends everything the interface carries: every connection fails with
// netio::ErrClosed, listeners stop, ReadPacket wakes and fails with
// netio::ErrClosed, and the interface leaves the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace netstack {

class Stack;
class OverlayConn;
class OverlayListener;
class UDPConn;

namespace internal {
struct InterfaceState;
}

inline constexpr int kOverlayMTU = 1280;

struct InterfaceConfig {
  base::IPAddr Address;  // the one overlay address (IPv4 or IPv6)
  int MTU = kOverlayMTU;
  size_t OutboundQueue = 2048;  // packets waiting for the device's reader
};

// Counters of the packet side.
struct PacketCounters {
  uint64_t Delivered = 0;   // packets fed into the stack
  uint64_t Sent = 0;        // packets the stack queued for the device
  uint64_t PushedBack = 0;  // sends refused while the queue was full
  uint64_t Oversized = 0;   // packets dropped for a reader's short buffer
  size_t Queued = 0;        // packets waiting now
};

class Interface {
 public:
  // Adds an interface to the stack. Fails for an invalid address, an MTU
  // below 1280 for IPv6 (576 for IPv4) or above 65535, or an address that
  // another interface of the stack already holds.
  static base::Result<std::shared_ptr<Interface>> Create(std::shared_ptr<Stack> stack,
                                                         const InterfaceConfig& cfg);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  const base::IPAddr& Address() const { return address_; }
  int MTU() const { return mtu_; }
  const std::shared_ptr<Stack>& stack() const { return stack_; }

  // ---- the packet side ----
  // Feeds one IP packet into the stack. Malformed packets are counted and
  // dropped by the stack; only a closed interface or an empty packet fails.
  base::Status DeliverPacket(const void* packet, size_t len);
  // Blocks until the stack sends a packet and copies it into buf; returns
  // its length. A packet larger than len (never more than the MTU) is
  // dropped and counted. Fails only once the interface is closed.
  base::Result<size_t> ReadPacket(void* buf, size_t len);
  PacketCounters Counters() const;

  // ---- the application side ----
  // Dials a TCP connection from the overlay address; a context that ends
  // first stops the dial (the half-open connection is reset).
  base::Result<std::shared_ptr<OverlayConn>> Dial(const base::Context& ctx,
                                                  const base::AddrPort& to);
  // Listens on the overlay address (an unspecified address means it) and the
  // port (0 picks one).
  base::Result<std::shared_ptr<OverlayListener>> Listen(const base::AddrPort& local,
                                                        int backlog = 128);
  // A UDP socket from the overlay address (any port) to one destination.
  base::Result<std::unique_ptr<UDPConn>> DialUDP(const base::AddrPort& to);

  // Ends the interface (see above). A second Close fails with ErrClosed.
  base::Status Close();

 private:
  Interface(std::shared_ptr<Stack> stack, std::shared_ptr<internal::InterfaceState> st);

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<internal::InterfaceState> st_;
  base::IPAddr address_;
  int mtu_ = 0;
};

}  // namespace netstack
