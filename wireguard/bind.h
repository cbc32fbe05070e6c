// The bind contract: how the device sends and receives its UDP datagrams
// without opening sockets itself. The engine stacks four binds (the
// demultiplexer, the candidate prober, the relay bind and the dual-stack
// socket bind), each implementing this contract over the one below; tests
// and interop runs use UdpBind (udp_bind.h).
//
// The device calls Open when it comes up and whenever its port changes or
// its transport is updated, runs one receive thread per receive function
// until Close, and calls Send from any of its threads. A receive function
// that fails with netio::ErrClosed (the error a read on a closed socket
// gives) ends its receive thread quietly; any other failure is logged and
// also ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "netio/conn.h"
#include "wireguard/crypto.h"

namespace wireguard {

// One remote address and port: the only kind of endpoint the bind stack
// carries. It prints as "ip:port" ("[ip]:port" for IPv6); the upper binds
// recognise their synthetic addresses by reading it.
using Endpoint = base::AddrPort;

// Open on a bind that is already open.
inline const base::Error ErrBindAlreadyOpen = base::NewSentinel("bind is already open");

// Blocks until at least one datagram can be delivered; datagram k goes into
// bufs[k], its length into sizes[k] and its source into eps[k]. Each span is
// at least BatchSize() long. Returns how many were delivered.
using ReceiveFunc = std::function<base::Result<size_t>(
    std::span<const MutableBytes> bufs, std::span<size_t> sizes, std::span<Endpoint> eps)>;

struct BindOpened {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;  // the port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the transport on port (0: any free port). Fails with
  // ErrBindAlreadyOpen when open.
  virtual base::Result<BindOpened> Open(uint16_t port) = 0;
  // Closes the transport; blocked receive functions return an error.
  // Closing a closed bind succeeds.
  virtual base::Status Close() = 0;
  // The routing mark for the sockets.
  virtual base::Status SetMark(uint32_t mark) = 0;
  // Sends each datagram, in order, to the endpoint.
  virtual base::Status Send(std::span<const Bytes> datagrams, const Endpoint& to) = 0;
  // A configured peer endpoint's text as an endpoint.
  virtual base::Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  // How many datagrams one receive or send call handles at most.
  virtual size_t BatchSize() const = 0;
};

}  // namespace wireguard
