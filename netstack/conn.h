// OverlayConn: a TCP connection of the overlay stack, as a netio::Conn.
//
// Made by Interface::Dial or OverlayListener::Accept. It keeps its own
// receive queue and waits on condition variables of the stack's core lock,
// so it is full duplex: one thread reads while another writes and a third
// closes, aborts or changes deadlines; Close and Abort wake both at once.
//
// - Close sends FIN after what was written (or a reset when received data
//   was left unread, as a kernel does) and releases the connection.
// - CloseWrite sends FIN and keeps reading: the far side sees the end of
//   its input while its answer still flows back.
// - Abort resets the connection; every blocked and later call fails with
//   the reason given.
// - A reset from the peer fails calls with "connection reset by peer"
//   (after the data received before it has been read); a connection the
//   stack gave up on (retransmissions, keepalive, user time-out) with
//   "connection timed out".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip.h"
#include "netio/conn.h"

namespace netstack {

namespace internal {
struct ConnState;
}

// "connection reset by peer", "connection refused", "connection timed out":
// the connection's failures, reachable with base::Is through the wrapping.
inline const base::Error ErrConnectionReset = base::NewSentinel("connection reset by peer");
inline const base::Error ErrConnectionRefused = base::NewSentinel("connection refused");
inline const base::Error ErrConnectionTimedOut = base::NewSentinel("connection timed out");

// The TCP facts of one connection, read under the core lock.
struct TCPInfo {
  int State = 0;            // the report's state number (stats.h)
  int CongestionState = 0;  // the report's congestion state number
  base::Duration RTT{0};
  base::Duration RTTVar{0};
  base::Duration RTO{0};
  uint32_t SendCwnd = 0;      // congestion window, in segments
  uint32_t SendSsthresh = 0;  // slow-start threshold, in segments
  bool ReorderSeen = false;
  base::AddrPort Local, Remote;
  std::map<std::string, uint64_t> Counters;  // non-zero counters by name
};

class OverlayConn final : public netio::Conn, public netio::HalfCloser, public netio::Abortable {
 public:
  explicit OverlayConn(std::shared_ptr<internal::ConnState> st);
  ~OverlayConn() override;

  base::Result<size_t> Read(void* buf, size_t len) override;
  base::Result<size_t> Write(const void* buf, size_t len) override;
  using netio::Conn::Write;
  base::Status Close() override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;
  base::Status SetDeadline(base::SteadyTime t) override;
  base::Status SetReadDeadline(base::SteadyTime t) override;
  base::Status SetWriteDeadline(base::SteadyTime t) override;

  base::Status CloseWrite() override;
  void Abort(const base::Error& why) override;

  const base::AddrPort& LocalAddrPort() const;
  const base::AddrPort& RemoteAddrPort() const;

  // Keepalive: the idle time before the first probe, the time between
  // probes and their number (lwIP's own keepalive, which ends the connection
  // that long after it last heard from the peer); the user time-out, after
  // which unacknowledged data ends the connection (kept by netstack's poll,
  // which also probes and ends half-closed connections, where lwIP's
  // keepalive does not run); and the switch. Each fails once the
  // connection has no stack endpoint any more.
  base::Status SetKeepaliveIdle(base::Duration d);
  base::Status SetKeepaliveInterval(base::Duration d);
  base::Status SetKeepaliveCount(int n);
  base::Status SetUserTimeout(base::Duration d);
  base::Status SetKeepalive(bool on);

  // Whether the connection still holds its stack endpoint.
  bool HasEndpoint() const;

  // The connection's TCP facts; fails once it has no stack endpoint.
  base::Result<TCPInfo> Info() const;

 private:
  std::shared_ptr<internal::ConnState> st_;
};

}  // namespace netstack
