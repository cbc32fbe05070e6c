// Per-peer timers of the protocol: handshake retransmission, passive
// keep-alive, the new handshake after unanswered data, zeroing of old key
// material and the persistent keep-alive.
//
// A LazyTimer is re-armed on nearly every packet, so arming must be cheap:
// it stores a deadline and only asks the clock for a new callback when no
// armed one is due at or before it. A callback that finds the deadline
// moved later arms again for the new deadline; one that finds the timer
// deleted does nothing. Callbacks run on the clock's thread (the shared
// timer thread, or the advancing thread of a ManualClock).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace wireguard {

class LazyTimer {
 public:
  LazyTimer(base::Clock& clock, std::function<void()> fn);
  ~LazyTimer();
  LazyTimer(const LazyTimer&) = delete;
  LazyTimer& operator=(const LazyTimer&) = delete;

  // Fires d from now (replacing any earlier deadline).
  void Mod(base::Duration d);
  void Del();
  bool IsPending() const;
  // Lets the timer fire again after Stop.
  void Start();
  // Deletes the timer, keeps it from firing until Start, and waits for a
  // running callback to return. Never call with a lock the callback takes.
  void Stop();

 private:
  struct State;
  static void Fire(const std::weak_ptr<State>& weak, base::SteadyTime at);
  static void ArmLocked(const std::shared_ptr<State>& s, base::SteadyTime now);

  std::shared_ptr<State> state_;
};

}  // namespace wireguard
