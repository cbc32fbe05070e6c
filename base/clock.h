// Injectable time.
//
// Every wait, timer and "how long ago" in the system goes through a Clock so
// that tests can cross a 180 s, 10 min or 24 h rule without sleeping.
// SystemClock() is the real one; ManualClock moves only when a test says so.
//
// Steady time (Now) is for patience and time-outs; wall time (WallNow) is for
// what is stored or compared across a machine's sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A pending call made by a Clock after a delay.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the call. True when it had not run yet. When the call is running
  // on another thread, Stop waits for it to return (so never call Stop while
  // holding a lock the callback takes).
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;

  // Runs fn once, d from now, on a thread of the clock's (the advancing
  // thread for ManualClock). The returned Timer cancels it; dropping the
  // Timer does not.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Waits on cv (with lk held, as std::condition_variable::wait_until) until
  // pred() holds or this clock reaches deadline. Returns pred().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         SteadyTime deadline, const std::function<bool()>& pred) = 0;

  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) {
    return WaitUntil(lk, cv, Now() + d, pred);
  }

  // Time since a steady point, as this clock sees it.
  Duration Since(SteadyTime t) const { return Now() - t; }
};

// The process's real clock. Timers run on one shared timer thread, joined
// at process exit.
Clock& SystemClock();

// A clock that moves only on Advance or Set. Timers due at the new time run
// on the advancing thread, in due order, before Advance returns; waiters in
// WaitUntil wake and see the new time.
class ManualClock : public Clock {
 public:
  // Starts at an arbitrary fixed steady point and the given wall time
  // (2026-01-01T00:00:00Z by default).
  ManualClock();
  explicit ManualClock(WallTime wall_start);
  ~ManualClock() override;

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime deadline,
                 const std::function<bool()>& pred) override;

  // Moves both times forward by d, running the timers that fall due.
  void Advance(Duration d);
  // Sets the wall time alone (a machine that slept, or a clock jump).
  void SetWall(WallTime t);

  // Number of timers armed and not yet run or stopped.
  size_t PendingTimers() const;
  // Number of threads waiting in WaitUntil.
  size_t Waiters() const;
  // Blocks (in real time, up to real_limit) until armed timers and threads
  // waiting for a later time number at least n together, so a test advances only once a task
  // is parked on the clock. Returns whether that happened.
  bool AwaitBlocked(size_t n, Duration real_limit = std::chrono::seconds(10)) const;
  // Waits (in real time, up to real_limit) until a timer or a waiter is due
  // later than now, then advances exactly to the earliest such point. Lets a
  // test step a task through its waits one by one. False on time-out.
  bool AdvanceToNext(Duration real_limit = std::chrono::seconds(10));

 private:
  class ManualTimer;
  struct Entry {
    std::function<void()> fn;
    std::shared_ptr<ManualTimer> timer;
  };

  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable changed_;
  SteadyTime now_;
  WallTime wall_;
  uint64_t seq_ = 0;
  std::multimap<SteadyTime, Entry> timers_;
  std::set<std::condition_variable*> waiting_;
  std::multiset<SteadyTime> waiter_deadlines_;
  size_t waiter_count_ = 0;
};

}  // namespace base
