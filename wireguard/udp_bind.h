// A plain UDP bind on kernel sockets: one IPv4 socket and, unless switched
// off, one IPv6-only socket on the same port. Used by tests, benchmarks and
// interop runs; the engine brings its own bind stack.
//
// Each receive function waits in poll() on its socket and an eventfd that
// Close writes, then takes up to BatchSize datagrams with one recvmmsg. The
// sockets are released once the bind and every receive function handed out
// have let go of them, so Close never pulls a descriptor from under a
// receive thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "wireguard/bind.h"

namespace wireguard {

struct UdpBindOptions {
  // The IPv4 address to bind ("0.0.0.0" for every address).
  std::string v4_address = "0.0.0.0";
  bool ipv6 = true;
  size_t batch_size = 32;
  int socket_buffer = 7 << 20;
};

class UdpBind : public Bind {
 public:
  explicit UdpBind(UdpBindOptions opts = {});
  ~UdpBind() override;

  base::Result<BindOpened> Open(uint16_t port) override;
  base::Status Close() override;
  base::Status SetMark(uint32_t mark) override;
  base::Status Send(std::span<const Bytes> datagrams, const Endpoint& to) override;
  base::Result<Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return opts_.batch_size; }

  struct Socket;

 private:
  const UdpBindOptions opts_;
  std::mutex mu_;  // guards v4_, v6_, mark_
  std::shared_ptr<Socket> v4_;
  std::shared_ptr<Socket> v6_;
  uint32_t mark_ = 0;
};

}  // namespace wireguard
