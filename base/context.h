// Cancellation and deadlines that reach blocking work.
//
// A Context is a cheap handle on shared state. It ends once: cancelled (its
// error is ErrCanceled, "context canceled") or past its deadline
// (ErrDeadlineExceeded, "context deadline exceeded"), or when its parent ends,
// taking the parent's error. Blocking I/O registers OnDone callbacks to wake
// itself (kernel sockets write an eventfd; overlay connections notify a
// condition variable).
//
//   auto [ctx, cancel] = base::WithTimeout(parent, base::seconds(20));
//   ...
//   cancel();
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace base {

inline const Error ErrCanceled = NewSentinel("context canceled");
inline const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

class Context {
 public:
  struct State;

  // Removes an OnDone callback when destroyed (or on Reset). Once it returns,
  // the callback is not running and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // The background context: never ends, has no deadline.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else no error.
  Error Err() const;
  // The earliest deadline on the chain, if any.
  std::optional<SteadyTime> Deadline() const;
  // The clock this context's deadline runs on.
  Clock& clock() const;

  // Runs fn once when the context ends: at once, on this thread, when it
  // already has; else on the thread that ends it. fn must not block long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d passes on its clock; returns Done().
  bool WaitFor(Duration d) const;

  // A value attached with WithValue<T>, searched from this context upward.
  template <class T>
  std::shared_ptr<const T> Value() const {
    return std::static_pointer_cast<const T>(FindValue(typeid(T)));
  }

  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<const void> FindValue(std::type_index t) const;
  std::shared_ptr<State> state_;
};

// Ends the context it came with; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline,
                                            Clock& clock = SystemClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Clock& clock = SystemClock());

// A child that carries value (found by type with Value<T>()).
Context WithValueOf(const Context& parent, std::type_index type, std::shared_ptr<const void> v);
template <class T>
Context WithValue(const Context& parent, std::shared_ptr<const T> v) {
  return WithValueOf(parent, typeid(T), std::move(v));
}

// Sleeps d on clock; returns the context's error if it ends first.
Status Sleep(const Context& ctx, Duration d, Clock& clock = SystemClock());

}  // namespace base
