// One multicast-DNS socket: UDP/IPv4 bound to port 5353 on every local
// address and sharing it (SO_REUSEADDR, SO_REUSEPORT) with the host's other
// multicast-DNS sockets, our own included; the group joined on each chosen
// interface, and everything sent out on each of them. The host's own sends
// come back to it (multicast loopback), so an advertiser and a browse on
// one host hear each other.
//
// Threads: one task reads while another sends or closes; send and Close
// take send_mu_ so that no option is set on a descriptor Close gave up.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "netio/kernel.h"
#include "platform/interfaces.h"

namespace lansd {

// The interfaces to use: the given one alone, untested; otherwise every
// interface of the host that is up, can do multicast and has an IPv4
// address, in the system's order (loopback too when it qualifies).
base::Result<std::vector<platform::Interface>> usableInterfaces(
    const std::optional<platform::Interface>& ifi);
// An IPv4 address (or an IPv4-mapped one) among the interface's addresses.
bool hasIPv4(const platform::Interface& ifi);

class Socket {
 public:
  // Fails with "listen on the multicast DNS port: ...", "ask for our own
  // multicast back: ...", "set the multicast time to live: ..." or
  // "join 224.0.0.251 on any interface: ..." (each refusal "<name>: ...").
  static base::Result<std::unique_ptr<Socket>> open(const std::optional<platform::Interface>& ifi);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends msg to the group on each joined interface; succeeds when one
  // took it, else "send to 224.0.0.251: ..." with each interface's failure.
  base::Status send(std::span<const uint8_t> msg);

  struct Datagram {
    size_t size = 0;
    base::IPAddr source;  // IPv4-mapped given as IPv4; invalid when unknown
  };
  // One datagram into buf (cut to its size). Fails once closed.
  base::Result<Datagram> read(std::span<uint8_t> buf);

  // Wakes a blocked read; later reads and sends fail.
  void Close();

  // The interfaces the group was joined on, in joining order.
  const std::vector<platform::Interface>& ifis() const { return ifis_; }

 private:
  Socket(std::shared_ptr<netio::UDPConn> conn, std::vector<platform::Interface> ifis);

  const std::shared_ptr<netio::UDPConn> conn_;
  const std::vector<platform::Interface> ifis_;
  std::mutex send_mu_;  // guards closed_ and the choice of outgoing interface
  bool closed_ = false;
};

}  // namespace lansd
