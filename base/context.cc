// Context state: the end, its callbacks, the parent link and the deadline timer.
#include "base/context.h"

#include <thread>
#include <vector>

namespace base {

// A node has ended once err is set, and End is the one place that sets it. Cancel functions,
// deadline timers and a parent's end all lead there, and the first to arrive decides the error. A
// child holds its parent strongly while the parent's callback holds the child weakly, so no
// ownership cycle forms. The fields above mu are set before the node is shared and are read
// without the lock.
struct Context::State {
  std::shared_ptr<State> parent;
  Clock* clock = &SystemClock();
  std::optional<SteadyTime> deadline;  // this node's own, if it set one
  std::type_index value_type = typeid(void);
  std::shared_ptr<const void> value;
  bool cancelable = true;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  Error err;
  // Starts at 1 because id 0 marks a Registration that holds nothing.
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  bool firing = false;
  // Lets a callback drop a Registration on this same node without waiting for itself.
  std::thread::id firing_thread;
  Registration parent_reg;
  std::shared_ptr<Timer> timer;

  void End(const Error& why) {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    std::shared_ptr<Timer> t;
    Registration from_parent;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      // Taking the callbacks and setting firing under one lock means Reset finds its entry still
      // listed or sees that the batch is running.
      run.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
      t = std::move(timer);
      from_parent = std::move(parent_reg);
    }
    cv.notify_all();
    // Run without mu, since callbacks may lock it again: a child's link reads this node's err that
    // way.
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lk(mu);
      firing = false;
    }
    cv.notify_all();
    // Stop may wait for a timer callback that is itself blocked on mu in End, so mu must be free
    // here.
    if (t) t->Stop();
    from_parent.Reset();
  }
};

namespace {
std::shared_ptr<Context::State> BackgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->cancelable = false;
    return st;
  }();
  return s;
}
}  // namespace

Context::Context() : state_(BackgroundState()) {}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

// The id is looked up under the state's lock: if still listed, the callback is erased and can no
// longer run. The caller must not hold a lock the callback takes, or the wait below deadlocks.
void Context::Registration::Reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lk(s->mu);
  for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
    if (it->first == id_) {
      s->callbacks.erase(it);
      id_ = 0;
      return;
    }
  }
  id_ = 0;
  // Already taken for running: wait until the callbacks have returned,
  // unless this is the thread running them.
  if (s->firing && s->firing_thread != std::this_thread::get_id()) {
    // Waits for the whole batch, not just this callback, as firing covers them all.
    s->cv.wait(lk, [&] { return !s->firing; });
  }
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::optional<SteadyTime> best;
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

Clock& Context::clock() const { return *state_->clock; }

// Checking err and adding the callback under one lock leaves no gap: either End collects fn, or
// err is seen here and fn runs below, after the lock is released. A background context drops fn
// and returns an empty Registration.
Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      if (!state_->cancelable) return r;
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lk(state_->mu);
  // The predicate runs with mu held, so it reads err directly; Done() would lock mu a second time.
  return state_->clock->WaitFor(lk, state_->cv, d, [&] { return static_cast<bool>(state_->err); });
}

std::shared_ptr<const void> Context::FindValue(std::type_index t) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    // The nearest match wins, so a child's value hides its parent's of the same type.
    if (s->value && s->value_type == t) return s->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent, Clock* clock) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->clock = clock ? clock : &parent.clock();
  return s;
}

// Links s to its parent's end. Done after s is fully built.
void LinkToParent(const std::shared_ptr<Context::State>& s, const Context& parent) {
  std::weak_ptr<Context::State> weak = s;
  // The raw parent pointer stays valid because the locked child owns its parent. If the parent has
  // already ended, this runs at once and the child ends before OnDone returns.
  auto reg = parent.OnDone([weak, parent_state = parent.state().get()] {
    if (auto child = weak.lock()) {
      Error why;
      {
        std::lock_guard lk(parent_state->mu);
        why = parent_state->err;
      }
      child->End(why);
    }
  });
  std::lock_guard lk(s->mu);
  // If the child has already ended, reg stays local and is dropped after lk is released.
  if (!s->err) s->parent_reg = std::move(reg);
}

CancelFunc MakeCancel(const std::shared_ptr<Context::State>& s) {
  std::weak_ptr<Context::State> weak = s;
  return [weak] {
    if (auto st = weak.lock()) st->End(ErrCanceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, nullptr);
  LinkToParent(s, parent);
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline,
                                            Clock& clock) {
  auto s = NewChild(parent, &clock);
  auto inherited = parent.Deadline();
  // With 10 s inherited and 20 s asked for, no deadline is stored and no timer armed; the parent's
  // end arrives through the link.
  if (!inherited || deadline < *inherited) s->deadline = deadline;
  LinkToParent(s, parent);
  if (s->deadline) {
    Duration left = deadline - clock.Now();
    if (left <= Duration::zero()) {
      s->End(ErrDeadlineExceeded);
    } else {
      std::weak_ptr<Context::State> weak = s;
      auto t = clock.AfterFunc(left, [weak] {
        if (auto st = weak.lock()) st->End(ErrDeadlineExceeded);
      });
      std::shared_ptr<Timer> late;
      {
        std::lock_guard lk(s->mu);
        // The node may have ended between arming and this point, when End found no timer to stop.
        if (!s->err) {
          s->timer = std::move(t);
        } else {
          late = std::move(t);
        }
      }
      // Stopped outside the lock: a timer that is firing now waits in End
      // for this lock, and Stop waits for the firing callback.
      if (late) late->Stop();
    }
  }
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

Context WithValueOf(const Context& parent, std::type_index type, std::shared_ptr<const void> v) {
  auto s = NewChild(parent, nullptr);
  s->value_type = type;
  s->value = std::move(v);
  LinkToParent(s, parent);
  return Context(s);
}

Status Sleep(const Context& ctx, Duration d, Clock& clock) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Registered before mu is locked, because an ended context runs this callback immediately on
  // this thread.
  auto reg = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  clock.WaitFor(lk, cv, d, [&] { return ended; });
  // The callback locks mu and Reset waits for it, so mu is released first. Reset must finish
  // before the captured locals go away.
  lk.unlock();
  reg.Reset();
  if (Error e = ctx.Err()) return std::unexpected(e);
  return {};
}

}  // namespace base
