// The packet interface: where the device's IP packets come from and go to.
// The overlay's user-space TCP/IP stack implements it in the engine; tests
// use an in-memory one and interop runs a Linux TUN device.
//
// The device runs one thread that calls Read in a loop and calls Write from
// its crypto workers (one peer's packets in order). Close wakes a blocked
// Read, which then fails with netio::ErrClosed; the device closes its
// interface when it is closed itself.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "wireguard/constants.h"
#include "wireguard/crypto.h"

namespace wireguard {

class Tun {
 public:
  virtual ~Tun() = default;

  // Blocks until the stack hands over one IP packet; copies it into buf and
  // returns its length.
  virtual base::Result<size_t> Read(MutableBytes buf) = 0;
  // Hands one IP packet to the stack.
  virtual base::Status Write(Bytes packet) = 0;
  // The interface's MTU (kDefaultMTU for the overlay).
  virtual int MTU() const = 0;
  virtual base::Status Close() = 0;
};

}  // namespace wireguard
