// One way to stop every listener-like object of the daemon: first stop
// taking new connections, then let what is in flight finish within a
// bounded time, then cut what is left.
//
// Door is the contract; Stop applies it to many doors at once (all stop
// accepting first, then all drain concurrently); the drain window bounds a
// whole-process stop. Server (drain/server.h) is an HTTP server that is a
// Door and ends streamed answers when it drains.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace drain {

class Door {
 public:
  virtual ~Door() = default;
  // Finishes in-flight work within ctx (its deadline and cancellation).
  virtual base::Status Drain(const base::Context& ctx) = 0;
  // Stops taking new connections at once; safe to call more than once,
  // before or after Drain.
  virtual void StopAccepting() = 0;
};

using Doors = std::vector<std::shared_ptr<Door>>;

// The drain window's starting value, and what a whole-process stop allows
// beyond it.
inline constexpr base::Duration kDefaultWindow = std::chrono::milliseconds(4500);
inline constexpr base::Duration kTail = std::chrono::milliseconds(500);

// The process-wide drain window (read and written atomically).
base::Duration Window();
// Replaces the window when d is positive; zero or negative is ignored.
void SetWindow(base::Duration d);
// Window() + kTail: how long a whole shutdown may take.
base::Duration Budget();

// A fresh context from the root that ends after the current window.
std::pair<base::Context, base::CancelFunc> Deadline(base::Clock& clock = base::SystemClock());

// Absent (null) doors are skipped. Every door's StopAccepting runs, one
// after another on this thread, before any door drains; then each door
// drains on a task of its own with ctx. The errors, joined in door order.
base::Status Stop(const base::Context& ctx, const Doors& doors);
// Stop with a Deadline context: how every door is closed outright.
base::Status Close(const Doors& doors);

// Doors asked for afresh each time (for owners whose set changes).
class Group : public Door {
 public:
  explicit Group(std::function<Doors()> doors) : doors_(std::move(doors)) {}
  void StopAccepting() override;
  base::Status Drain(const base::Context& ctx) override;

 private:
  std::function<Doors()> doors_;
};

}  // namespace drain
