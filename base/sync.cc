// WaitGroup, Notifier and TaskGroup.
#include "base/sync.h"

#include <pthread.h>

#include <exception>

#include "base/text.h"

namespace base {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d, Clock& clock) {
  std::unique_lock lk(mu_);
  return clock.WaitFor(lk, cv_, d, [&] { return count_ == 0; });
}

void Notifier::Notify() {
  // Signalled with mu_ held: a waiter that takes the wake may destroy the
  // notifier as soon as it has the lock, so nothing here may touch cv_ after
  // mu_ is released.
  std::lock_guard lk(mu_);
  pending_ = true;
  cv_.notify_one();
}

bool Notifier::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool Notifier::Wait(const Context& ctx) {
  bool ended = false;
  auto reg = ctx.OnDone([&] {
    std::lock_guard lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || ended; });
  bool woke = std::exchange(pending_, false);
  lk.unlock();
  reg.Reset();
  return woke;
}

bool Notifier::WaitFor(const Context& ctx, Duration d, Clock& clock) {
  bool ended = false;
  auto reg = ctx.OnDone([&] {
    std::lock_guard lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  clock.WaitFor(lk, cv_, d, [&] { return pending_ || ended; });
  bool woke = std::exchange(pending_, false);
  lk.unlock();
  reg.Reset();
  return woke;
}

Status TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  ReapFinished();
  // The thread files its own slot in finished_ when done, so the slot and the
  // count are taken before it exists (it cannot reach them before mu_ is
  // released). Either step may throw; each is undone here, under the same
  // lock, so no waiter ever sees a count that no thread will bring down.
  try {
    threads_.emplace_back();
  } catch (const std::exception& e) {
    return Failf("start task {}: {}", Quote(name), e.what());
  }
  auto self = std::prev(threads_.end());
  ++running_;
  try {
    *self = std::thread([this, self, name, fn = std::move(fn)] {
      NameThisThread(name);
      fn();
      std::lock_guard done(mu_);
      finished_.push_back(self);
      --running_;
      cv_.notify_all();
    });
  } catch (const std::exception& e) {
    --running_;
    threads_.erase(self);
    return Failf("start task {}: {}", Quote(name), e.what());
  }
  return Ok();
}

void TaskGroup::ReapFinished() {
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
  ReapFinished();
}

size_t TaskGroup::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

void NameThisThread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace base
