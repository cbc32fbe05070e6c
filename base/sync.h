// Small coordination types: WaitGroup, Notifier, TaskGroup.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Counts outstanding work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Waits at most d on clock; true when the count reached zero.
  bool WaitFor(Duration d, Clock& clock = SystemClock());

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  long count_ = 0;
};

// A one-slot wake-up: Notify never blocks and leaves at most one wake pending;
// Wait consumes it.
class Notifier {
 public:
  // Leaves one wake pending (a second before it is taken changes nothing).
  void Notify();
  // Consumes a pending wake without blocking; true if there was one.
  bool TryTake();
  // Blocks until a wake is pending (and consumes it) or ctx ends; true on a wake.
  bool Wait(const Context& ctx);
  // As Wait, giving up after d on clock.
  bool WaitFor(const Context& ctx, Duration d, Clock& clock = SystemClock());

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

// Owns a set of threads; Wait (and the destructor) join every one. Tasks that
// finish early are joined and released as the group goes, so a long-lived
// group does not grow with every short task.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn on a new thread. The name is given to the thread for debuggers
  // (cut to 15 bytes). When no thread can be made (the process or user is at
  // its thread limit, memory is short) fn is dropped unrun, the group is left
  // as it was, and the error says so: "start task \"<name>\": <reason>".
  Status Go(std::string name, std::function<void()> fn);
  Status Go(std::function<void()> fn) { return Go("task", std::move(fn)); }

  // Joins every task started so far, including ones started meanwhile.
  void Wait();
  // Number of tasks still running.
  size_t Running();

 private:
  void ReapFinished();  // with mu_ held

  std::mutex mu_;  // guards threads_, finished_, running_
  std::condition_variable cv_;
  std::list<std::thread> threads_;
  std::list<std::list<std::thread>::iterator> finished_;
  size_t running_ = 0;
};

// Gives the calling thread a name (cut to 15 bytes) for debuggers and ps.
void NameThisThread(const std::string& name);

}  // namespace base
