// Private to http: a connection's read and write deadlines kept on a
// base::Clock, for the server and the websocket client.
//
// A netio::Conn's own deadlines are points of the real steady clock. These
// are points of the given clock, so that a test's ManualClock drives the
// time-outs: a timer on the clock moves the connection's deadline into the
// past when it falls due, which fails a blocked or later call with
// netio::ErrTimeout, as the connection's own deadline would have.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "netio/conn.h"

namespace http::internal {

// A past, non-zero deadline: blocked and later calls fail at once.
inline constexpr base::SteadyTime kPastDeadline{std::chrono::nanoseconds(1)};

class ClockDeadlines {
 public:
  // conn must outlive this object (its owner keeps both).
  ClockDeadlines(base::Clock& clock, netio::Conn* conn) : clock_(clock), conn_(conn) {}
  ~ClockDeadlines();  // stops the timers; the connection keeps what they set
  ClockDeadlines(const ClockDeadlines&) = delete;
  ClockDeadlines& operator=(const ClockDeadlines&) = delete;

  // t is a point of the clock; netio::kNoDeadline clears, and a point
  // already passed (kPastDeadline) fails calls at once. Each call replaces
  // the deadline set before, as Conn::SetReadDeadline does.
  void SetRead(base::SteadyTime t);
  void SetWrite(base::SteadyTime t);
  void Set(base::SteadyTime t) {
    SetRead(t);
    SetWrite(t);
  }

 private:
  using Setter = base::Status (netio::Conn::*)(base::SteadyTime);
  void Arm(std::shared_ptr<base::Timer>& timer, Setter set, base::SteadyTime t);

  base::Clock& clock_;
  netio::Conn* conn_;
  // Guards the timers. Held across Timer::Stop: the timers' callbacks only
  // set the connection's deadline and never take it.
  std::mutex mu_;
  std::shared_ptr<base::Timer> read_timer_;
  std::shared_ptr<base::Timer> write_timer_;
};

}  // namespace http::internal
