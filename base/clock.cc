// The real clock with its timer thread, and the manual clock for tests.
#include "base/clock.h"

#include <optional>
#include <thread>
#include <vector>

namespace base {

namespace {

// One state machine for both clocks' timers: pending until run or stopped;
// Stop waits while the callback runs on another thread.
class TimerState : public Timer {
 public:
  bool Stop() override {
    std::unique_lock lk(mu_);
    if (state_ == kPending) {
      state_ = kStopped;
      return true;
    }
    if (state_ == kRunning && runner_ != std::this_thread::get_id()) {
      done_.wait(lk, [&] { return state_ != kRunning; });
    }
    return false;
  }
  // Claims the run; false when stopped first.
  bool BeginRun() {
    std::lock_guard lk(mu_);
    if (state_ != kPending) return false;
    state_ = kRunning;
    runner_ = std::this_thread::get_id();
    return true;
  }
  void EndRun() {
    std::lock_guard lk(mu_);
    state_ = kDone;
    done_.notify_all();
  }
  bool Pending() const {
    std::lock_guard lk(mu_);
    return state_ == kPending;
  }

 private:
  enum State { kPending, kRunning, kDone, kStopped };
  mutable std::mutex mu_;
  std::condition_variable done_;
  State state_ = kPending;
  std::thread::id runner_;
};

void RunTimer(TimerState& t, const std::function<void()>& fn) {
  if (!t.BeginRun()) return;
  fn();
  t.EndRun();
}

// The real clock's queue, shared with its timers so that a stopped timer
// leaves it at once (a timer may outlive the clock: it then finds none).
struct RealQueue;
class RealTimer;

struct RealItem {
  std::function<void()> fn;
  std::shared_ptr<RealTimer> timer;
};

class RealTimer : public TimerState {
 public:
  bool Stop() override;

  std::weak_ptr<RealQueue> queue;
  // Where the timer waits in the queue, while listed (both under the
  // queue's mu).
  std::multimap<SteadyTime, RealItem>::iterator at;
  bool listed = false;
};

struct RealQueue {
  std::mutex mu;  // guards timers, the timers' places and stopping
  std::condition_variable cv;
  std::multimap<SteadyTime, RealItem> timers;
  bool stopping = false;

  // Takes a stopped timer out; its call is dropped outside the lock (what
  // it holds may arm timers of its own as it goes).
  void Remove(RealTimer& t) {
    RealItem gone;
    {
      std::lock_guard lk(mu);
      if (!t.listed) return;
      gone = std::move(t.at->second);
      timers.erase(t.at);
      t.listed = false;
    }
  }
};

bool RealTimer::Stop() {
  bool stopped = TimerState::Stop();
  if (stopped) {
    if (auto q = queue.lock()) q->Remove(*this);
  }
  return stopped;
}

class RealClock : public Clock {
 public:
  RealClock()
      : q_(std::make_shared<RealQueue>()), thread_([this](std::stop_token st) { Loop(st); }) {}
  ~RealClock() override {
    {
      std::lock_guard lk(q_->mu);
      q_->stopping = true;
    }
    q_->cv.notify_all();
    thread_.request_stop();
    thread_.join();
  }

  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<RealTimer>();
    t->queue = q_;
    bool first;
    {
      std::lock_guard lk(q_->mu);
      t->at = q_->timers.emplace(Now() + d, RealItem{std::move(fn), t});
      t->listed = true;
      first = t->at == q_->timers.begin();
    }
    // The timer thread sleeps until the earliest call: only a new earliest
    // one needs to wake it.
    if (first) q_->cv.notify_all();
    return t;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyTime deadline,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lk, deadline, pred);
  }

 private:
  void Loop(std::stop_token) {
    RealQueue& q = *q_;
    std::unique_lock lk(q.mu);
    while (!q.stopping) {
      if (q.timers.empty()) {
        q.cv.wait(lk, [&] { return q.stopping || !q.timers.empty(); });
        continue;
      }
      auto first = q.timers.begin();
      // A copy: a Stop while this waits may take the entry out.
      const SteadyTime due = first->first;
      if (due > Now()) {
        q.cv.wait_until(lk, due);
        continue;
      }
      RealItem item = std::move(first->second);
      item.timer->listed = false;
      q.timers.erase(first);
      lk.unlock();
      RunTimer(*item.timer, item.fn);
      item = RealItem();
      lk.lock();
    }
  }

  std::shared_ptr<RealQueue> q_;
  std::jthread thread_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

class ManualClock::ManualTimer : public TimerState {};

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1767225600))) {}

ManualClock::ManualClock(WallTime wall_start)
    : now_(SteadyTime(std::chrono::hours(1000))), wall_(wall_start) {}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lk(mu_);
  return wall_;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<ManualTimer>();
  {
    std::lock_guard lk(mu_);
    timers_.emplace(now_ + d, Entry{std::move(fn), t});
  }
  changed_.notify_all();
  return t;
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                            SteadyTime deadline, const std::function<bool()>& pred) {
  {
    std::lock_guard g(mu_);
    waiting_.insert(&cv);
    waiter_deadlines_.insert(deadline);
    ++waiter_count_;
  }
  changed_.notify_all();
  bool result;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (Now() >= deadline) {
      result = false;
      break;
    }
    // Advance notifies cv without taking the caller's lock, so a wake can
    // slip between the check above and this wait; the short real-time bound
    // catches that rare case.
    cv.wait_for(lk, std::chrono::milliseconds(5));
  }
  {
    std::lock_guard g(mu_);
    waiting_.erase(&cv);
    waiter_deadlines_.erase(waiter_deadlines_.find(deadline));
    --waiter_count_;
  }
  return result;
}

void ManualClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d;
  }
  // Run due timers one at a time, moving time to each one's due point, so a
  // timer armed by a callback within the step runs too.
  for (;;) {
    Entry due;
    {
      std::lock_guard lk(mu_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first > target) {
        wall_ += target - now_;
        now_ = target;
        for (auto* cv : waiting_) cv->notify_all();
        break;
      }
      if (first->first > now_) {
        wall_ += first->first - now_;
        now_ = first->first;
      }
      due = std::move(first->second);
      timers_.erase(first);
      for (auto* cv : waiting_) cv->notify_all();
    }
    RunTimer(*due.timer, due.fn);
  }
  changed_.notify_all();
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t ManualClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [when, e] : timers_) {
    if (e.timer->Pending()) ++n;
  }
  return n;
}

size_t ManualClock::Waiters() const {
  std::lock_guard lk(mu_);
  return waiter_count_;
}

bool ManualClock::AwaitBlocked(size_t n, Duration real_limit) const {
  auto until = std::chrono::steady_clock::now() + real_limit;
  std::unique_lock lk(mu_);
  auto parked = [&] {
    // Waiters already due are on their way out, not parked.
    size_t count = static_cast<size_t>(
        std::distance(waiter_deadlines_.upper_bound(now_), waiter_deadlines_.end()));
    for (const auto& [when, e] : timers_) {
      if (e.timer->Pending()) ++count;
    }
    return count >= n;
  };
  while (!parked()) {
    if (changed_.wait_until(lk, until) == std::cv_status::timeout) return parked();
  }
  return true;
}

bool ManualClock::AdvanceToNext(Duration real_limit) {
  auto until = std::chrono::steady_clock::now() + real_limit;
  SteadyTime next;
  {
    std::unique_lock lk(mu_);
    auto later = [&](std::optional<SteadyTime>& out) {
      out.reset();
      for (const auto& [when, e] : timers_) {
        if (when > now_ && e.timer->Pending()) {
          out = when;
          break;
        }
      }
      auto w = waiter_deadlines_.upper_bound(now_);
      if (w != waiter_deadlines_.end() && (!out || *w < *out)) out = *w;
      return out.has_value();
    };
    std::optional<SteadyTime> found;
    while (!later(found)) {
      if (changed_.wait_until(lk, until) == std::cv_status::timeout && !later(found)) return false;
    }
    next = *found;
  }
  Advance(next - Now());
  return true;
}

}  // namespace base
