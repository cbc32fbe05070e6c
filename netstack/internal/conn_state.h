// Private to netstack: the state behind an OverlayConn and an
// OverlayListener, and the interface state they belong to.
//
// Every field marked "core" is guarded by the core lock; lwIP's callbacks
// reach a ConnState through the pcb's callback argument and the pcb record's
// owner, both cleared (under the core lock) before the state can go away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "netstack/conn.h"
#include "netstack/internal/core.h"

namespace netstack {
class Stack;
}

namespace netstack::internal {

struct InterfaceState;
struct ListenerState;

struct ConnState {
  ConnState() = default;
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;
  ~ConnState();

  // core: the lwIP connection while netstack holds it; null once lwIP freed
  // it (its record's destroy callback) or netstack handed it back to lwIP.
  struct tcp_pcb* pcb = nullptr;
  std::shared_ptr<InterfaceState> iface;  // set once

  base::AddrPort local, remote;  // set once, before the state is shared

  // core: received data not yet read: whole pbuf chains as lwIP delivered
  // them (each at most 64 KiB), the first partly read up to rx_off.
  std::deque<struct pbuf*> rx;
  size_t rx_off = 0;
  size_t rx_bytes = 0;
  bool eof = false;         // core: the peer's FIN was delivered
  bool connected = false;   // core: the handshake finished
  bool closed = false;      // core: Close was called (or the interface closed)
  bool write_shut = false;  // core: CloseWrite was called
  // core: why the connection failed (a reset, a time-out), or the reason
  // given to Abort; every later call that cannot be served fails with it.
  base::Error err;
  bool aborted = false;  // core: err came from Abort (takes precedence)

  // core: deadlines (kNoDeadline: none).
  base::SteadyTime read_deadline{};
  base::SteadyTime write_deadline{};

  size_t send_cap = 0;               // core: most bytes this connection queues
  size_t rcv_cap = 0;                // core: its receive window
  int readers_waiting = 0;           // core
  int writers_waiting = 0;           // core
  std::condition_variable readable;  // waits on the core mutex
  std::condition_variable writable;  // waits on the core mutex (also the dial)

  // core: keepalive and user time-out (the poll callback keeps both).
  bool keepalive = false;
  base::Duration user_timeout{0};
  std::optional<base::SteadyTime> outstanding_since;  // unacked data since

  bool dial_canceled = false;  // core: the dial's context ended

  std::mutex write_mu;  // one writer at a time; taken before the core lock

  // With the core lock held: lets go of the pcb (callbacks and record
  // cleared) without telling lwIP anything. Returns it.
  struct tcp_pcb* Detach();
  // With the core lock held: fails every waiter.
  void WakeAll();
  // With the core lock held: frees the receive queue.
  void DropReceived();
};

// Called from a pcb record's destroy callback: the pcb is gone.
void PcbGone(ConnState* st);

// Hooks a connection up to lwIP (callbacks, argument, record owner, Nagle
// off, the receive window cap once established). Core lock held.
void Attach(ConnState* st, struct tcp_pcb* pcb);
// Applies the receive window cap to an established connection.
void ApplyReceiveCap(ConnState* st);

// The TCP facts of a pcb (stats.cc). Core lock held.
TCPInfo InfoOf(const struct tcp_pcb* pcb);

// Dials from the interface (the core lock not held).
base::Result<std::shared_ptr<ConnState>> DialTCP(const std::shared_ptr<InterfaceState>& iface,
                                                 const base::Context& ctx,
                                                 const base::AddrPort& to);
// Listens on the interface (the core lock not held).
base::Result<std::shared_ptr<ListenerState>> ListenTCP(const std::shared_ptr<InterfaceState>& iface,
                                                       const base::AddrPort& local, int backlog);

struct ListenerState {
  ListenerState() = default;
  ListenerState(const ListenerState&) = delete;
  ListenerState& operator=(const ListenerState&) = delete;

  struct tcp_pcb* pcb = nullptr;  // core: the listening pcb until Close
  std::shared_ptr<InterfaceState> iface;
  base::AddrPort local;
  size_t backlog = 128;
  std::deque<std::shared_ptr<ConnState>> pending;  // core: accepted, not yet taken
  bool closed = false;                             // core
  base::Error err;                                 // core: why it stopped
  std::condition_variable ready;                   // waits on the core mutex

  // With the core lock held: closes the pcb and resets what is pending.
  void Shut(const base::Error& why);
};

struct InterfaceState {
  std::shared_ptr<Stack> stack;  // kept for as long as anything uses the interface
  struct netif netif {};
  bool added = false;   // core: netif_add succeeded and netif_remove not yet
  bool closed = false;  // core
  base::IPAddr address;
  int mtu = 0;

  // core: what Close must end.
  std::set<ConnState*> conns;
  std::set<ListenerState*> listeners;

  // Outbound packets for the device's reader.
  std::mutex out_mu;  // guards the fields below; taken under the core lock
  std::condition_variable out_ready;
  std::deque<std::vector<uint8_t>> out;
  std::vector<std::vector<uint8_t>> spare;  // recycled buffers
  size_t out_limit = 0;
  bool out_closed = false;
  uint64_t out_pushed_back = 0;
  uint64_t out_sent = 0;
  uint64_t out_oversized = 0;

  uint64_t delivered = 0;  // core
};

}  // namespace netstack::internal
