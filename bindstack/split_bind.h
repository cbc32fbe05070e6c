// SplitBind: the bottom of the engine's datagram stack, the layer that owns
// the real UDP sockets. One IPv4 socket on 0.0.0.0 and one IPv6-only socket
// on [::], both on the same port (the device's home UDP port), each with
// 7 MiB receive and send buffers.
//
// The WireGuard device opens it when it comes up and closes and reopens it
// on every port change or rebind; it runs one receive thread per receive
// function. A receive function owns its socket's handle and reads it without
// the lock; Close shuts the sockets, which wakes a blocked read with
// netio::ErrClosed, and the descriptor is released only once that read has
// left (netio's sockets do that), so no descriptor is closed under a reader.
//
// Endpoints made here (ParseEndpoint, receive functions) hold one plain
// address and port; an IPv4 address in IPv4-mapped IPv6 form is always
// reported and sent as plain IPv4.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "netio/kernel.h"
#include "wireguard/bind.h"

namespace bindstack {

// Bytes of each socket's receive and send buffer.
inline constexpr int kSocketBufferSize = 7340032;
// Retries of the IPv4/IPv6 port race for a request for any port.
inline constexpr int kPortRaceRetries = 64;

// Opens one UDP socket: network "udp4" or "udp6" (IPv6 only), on every
// address and the port. Tests replace it to reach the unsupported-family
// cases; the real one is netio::ListenUDP.
using UdpOpener = std::function<base::Result<std::shared_ptr<netio::UDPConn>>(
    std::string_view network, uint16_t port)>;

class SplitBind final : public wireguard::Bind {
 public:
  SplitBind();
  explicit SplitBind(UdpOpener open);
  ~SplitBind() override;

  base::Result<wireguard::BindOpened> Open(uint16_t port) override;
  base::Status Close() override;
  base::Status SetMark(uint32_t mark) override;
  base::Status Send(std::span<const wireguard::Bytes> datagrams,
                    const wireguard::Endpoint& to) override;
  base::Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return 1; }

 private:
  const UdpOpener open_;
  std::mutex mu_;  // guards v4_, v6_, open_now_; Open and Close hold it throughout
  std::shared_ptr<netio::UDPConn> v4_;
  std::shared_ptr<netio::UDPConn> v6_;
  bool open_now_ = false;
};

// A closed SplitBind with no sockets.
std::shared_ptr<SplitBind> NewSplitBind();

// An IPv4 address carried as IPv4-mapped IPv6 becomes plain IPv4.
base::AddrPort unmapAddrPort(const base::AddrPort& ap);

// The device's endpoints are base's address-and-port values; the layers of
// the stack convert through these, which change nothing.
inline wireguard::Endpoint toEndpoint(const base::AddrPort& ap) { return ap; }
inline base::AddrPort fromEndpoint(const wireguard::Endpoint& ep) { return ep; }

}  // namespace bindstack
