// The poll cadence: failure backoff, waiting gaps and the calm intervals.
#include "syncer/cadence.h"

#include <algorithm>

namespace syncer {

namespace {

// start doubled (steps - 1) times while below ceiling, at most ceiling.
base::Duration Doubled(int steps, base::Duration start, base::Duration ceiling) {
  base::Duration d = start;
  for (int taken = 1; taken < steps && d < ceiling; ++taken) d *= 2;
  return std::min(d, ceiling);
}

}  // namespace

base::Duration WaitingGap(int waits, base::Duration active, base::Duration idle) {
  return Doubled(waits, active, idle);
}

base::Duration BackoffFor(int failures, const base::Error& err, base::Duration active) {
  base::Duration d = Doubled(failures, active, kLongestBackoff);
  if (base::Is(err, ErrOverloaded) && d < kOverloadedFloor) d = kOverloadedFloor;
  return d;
}

Cadence::Cadence(base::Duration idle, base::Duration active, base::Duration watched)
    : idle_(OrDefault(idle, kDefaultIdleInterval)),
      active_(OrDefault(active, kDefaultActiveInterval)),
      watched_interval_(OrDefault(watched, kDefaultWatchedInterval)) {}

base::Duration Cadence::Next(const SyncReport& report, const base::Error& err, bool watched,
                             bool lost_peer) {
  // A change watch that fell over leaves the network unwatched: waiting
  // passes start from the short gaps again.
  if (watched_ && !watched) {
    waits_ = 0;
    wait_gap_ = base::Duration::zero();
  }
  watched_ = watched;

  if (err) {
    ++failures_;
    backoff_ = BackoffFor(failures_, err, active_);
  } else {
    failures_ = 0;
    backoff_ = base::Duration::zero();
  }

  const bool landed = !err || base::Is(err, ErrSideWrite);
  if (landed) {
    const bool calm = report.all_connected && (report.skipped <= 0 || report.peers != 0);
    if (calm) {
      lost_wait_ = false;
      if (++calm_ >= kCalmPassesToSettle) waits_ = 0;
      wait_gap_ = base::Duration::zero();
    } else {
      calm_ = 0;
      lost_wait_ = lost_peer;
      // Under a healthy watch a change wakes the poll anyway; only a lost
      // peer keeps the short gaps going.
      if (!watched_ || lost_wait_) ++waits_;
      wait_gap_ = waits_ == 0 ? base::Duration::zero() : WaitingGap(waits_, active_, idle_);
    }
  }
  return For().next;
}

CadencePair Cadence::For() const {
  CadencePair out;
  if (backoff_ != base::Duration::zero()) {
    out.next = backoff_;
  } else if (!watched_ || lost_wait_) {
    out.next = wait_gap_ != base::Duration::zero() ? wait_gap_ : idle_;
  } else {
    out.next = watched_interval_;
  }
  out.widest = watched_ ? watched_interval_ : idle_;
  if (backoff_ > out.widest) out.widest = backoff_;
  return out;
}

}  // namespace syncer
