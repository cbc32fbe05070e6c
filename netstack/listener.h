// OverlayListener: a TCP listener of the overlay stack, as a
// netio::Listener. Made by Interface::Listen.
//
// lwIP completes the handshake and hands each connection to the listener's
// accept callback, which queues it (at most the backlog; beyond that the
// connection is reset) with its own receive queue, so data that arrives
// before Accept is kept. Close stops listening, resets the connections not
// yet accepted and wakes a blocked Accept with netio::ErrClosed.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/ip.h"
#include "netio/conn.h"

namespace netstack {

namespace internal {
struct ListenerState;
}

class OverlayListener final : public netio::Listener {
 public:
  explicit OverlayListener(std::shared_ptr<internal::ListenerState> st);
  ~OverlayListener() override;

  base::Result<std::shared_ptr<netio::Conn>> Accept() override;
  base::Status Close() override;
  netio::Addr LocalAddr() const override;
  const base::AddrPort& LocalAddrPort() const;

 private:
  std::shared_ptr<internal::ListenerState> st_;
};

}  // namespace netstack
