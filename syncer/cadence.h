// Poll cadence: how long the daemon waits between sync passes.
//
// Three regimes. A failing pass backs off from the active interval,
// doubling up to kLongestBackoff (at least kOverloadedFloor after the hosted
// store said it is overloaded). A landed pass that leaves peers unconnected
// is a waiting pass: the next one comes soon, the gap doubling from the
// active interval towards the idle interval. A calm network polls at the
// idle interval, or at the watched interval while the hosted change watch
// is healthy and no peer is lost.
//
// Cadence holds that state; the Syncer keeps one and its NextInterval feeds
// it after every pass. The widest cadence it reports is what the pass uses
// to notice that the machine slept. Not safe for concurrent use on its own.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "store/store.h"
#include "syncer/sync_report.h"

namespace syncer {

// The hosted store sheds load (store/store.h); the cadence only tests for it.
using store::ErrOverloaded;

inline constexpr base::Duration kDefaultIdleInterval = base::seconds(120);
inline constexpr base::Duration kDefaultActiveInterval = base::seconds(15);
inline constexpr base::Duration kDefaultWatchedInterval = base::minutes(30);
inline constexpr base::Duration kLongestBackoff = base::minutes(15);
inline constexpr base::Duration kOverloadedFloor = base::seconds(60);
// Calm passes in a row that clear the waiting count.
inline constexpr int kCalmPassesToSettle = 2;

// A setting that is zero or negative means its default.
inline base::Duration OrDefault(base::Duration d, base::Duration fallback) {
  return d > base::Duration::zero() ? d : fallback;
}

// The gap after the n-th waiting pass (n >= 1): the active interval doubled
// n - 1 times while below the idle interval, at most the idle interval.
base::Duration WaitingGap(int waits, base::Duration active, base::Duration idle);

// The backoff after the n-th failure in a row (n >= 1): the active interval
// doubled n - 1 times while below kLongestBackoff, at most that, and at
// least kOverloadedFloor when err wraps ErrOverloaded.
base::Duration BackoffFor(int failures, const base::Error& err, base::Duration active);

struct CadencePair {
  base::Duration next;    // the delay before the next pass
  base::Duration widest;  // the longest gap the cadence allows now
};

class Cadence {
 public:
  Cadence(base::Duration idle, base::Duration active, base::Duration watched);

  // Takes in one pass (its report, its error, whether the change watch is
  // healthy, and whether some peer is lost) and returns the next delay.
  base::Duration Next(const SyncReport& report, const base::Error& err, bool watched,
                      bool lost_peer);
  // The next delay and the widest cadence from the current state.
  CadencePair For() const;

 private:
  base::Duration idle_, active_, watched_interval_;
  int failures_ = 0;
  base::Duration backoff_{};
  int waits_ = 0;
  base::Duration wait_gap_{};
  bool lost_wait_ = false;
  int calm_ = 0;
  bool watched_ = false;
};

}  // namespace syncer
