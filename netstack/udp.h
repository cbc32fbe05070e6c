// UDPConn: a UDP socket of the overlay stack bound to one destination, made
// by Interface::DialUDP. The engine's poke sends one datagram through it so
// that the WireGuard device handshakes with a peer; nothing is received.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/ip.h"

struct udp_pcb;

namespace netstack {

namespace internal {
struct InterfaceState;
}

class UDPConn {
 public:
  UDPConn(std::shared_ptr<internal::InterfaceState> iface, struct udp_pcb* pcb,
          base::AddrPort local, base::AddrPort remote);
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Sends one datagram to the destination.
  base::Result<size_t> Write(const void* buf, size_t len);
  base::Status Close();

  const base::AddrPort& LocalAddr() const { return local_; }
  const base::AddrPort& RemoteAddr() const { return remote_; }

 private:
  std::shared_ptr<internal::InterfaceState> iface_;
  struct udp_pcb* pcb_;  // core lock; null once closed
  base::AddrPort local_, remote_;
};

}  // namespace netstack
