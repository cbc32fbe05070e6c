// Connection deadlines on an injectable clock: one timer per direction,
// replaced at each change.
#include "http/internal/deadline.h"

namespace http::internal {

ClockDeadlines::~ClockDeadlines() {
  std::lock_guard lk(mu_);
  if (read_timer_) read_timer_->Stop();
  if (write_timer_) write_timer_->Stop();
}

void ClockDeadlines::SetRead(base::SteadyTime t) {
  Arm(read_timer_, &netio::Conn::SetReadDeadline, t);
}

void ClockDeadlines::SetWrite(base::SteadyTime t) {
  Arm(write_timer_, &netio::Conn::SetWriteDeadline, t);
}

void ClockDeadlines::Arm(std::shared_ptr<base::Timer>& timer, Setter set, base::SteadyTime t) {
  std::lock_guard lk(mu_);
  // Stop waits for a callback already running, so none can move the
  // deadline set below into the past.
  if (timer) {
    timer->Stop();
    timer.reset();
  }
  if (t == netio::kNoDeadline) {
    (void)(conn_->*set)(netio::kNoDeadline);
    return;
  }
  // On the real clock a point of the clock is a point of the connection's
  // own: the connection keeps the deadline itself, with no timer to arm.
  if (&clock_ == &base::SystemClock()) {
    (void)(conn_->*set)(t <= clock_.Now() ? kPastDeadline : t);
    return;
  }
  base::Duration left = t - clock_.Now();
  if (left <= base::Duration::zero()) {
    (void)(conn_->*set)(kPastDeadline);
    return;
  }
  (void)(conn_->*set)(netio::kNoDeadline);
  netio::Conn* conn = conn_;
  timer = clock_.AfterFunc(left, [conn, set] { (void)(conn->*set)(kPastDeadline); });
}

}  // namespace http::internal
