// The rate ring and the counting connection.
#include "lanlane/counting.h"

#include <algorithm>
#include <chrono>

namespace lanlane {

// Converts before multiplying, so a large count can't overflow the integer: 1,250,000 bytes give
// 10.
double mbit(uint64_t bytes) { return static_cast<double>(bytes) * 8 / 1'000'000; }

namespace {

int64_t unixSecond(base::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

int Ring::slot(int64_t sec) {
  int64_t s = sec % kRingSeconds;
  // C++'s % keeps the sign of the dividend: second -1 gives -1, which becomes slot 59.
  if (s < 0) s += kRingSeconds;
  return static_cast<int>(s);
}

void Ring::add(uint64_t n, base::WallTime t) {
  if (n == 0) return;
  const int64_t s = unixSecond(t);
  std::lock_guard lk(mu_);
  const int i = slot(s);
  // Seconds 60 apart share a slot: 125 lands in slot 5, where 65 was, so the old count is cleared
  // first.
  if (sec_[i] != s) {
    sec_[i] = s;
    bytes_[i] = 0;
  }
  bytes_[i] += n;
}

double Ring::rate(base::WallTime t) const {
  const int64_t s = unixSecond(t);
  uint64_t sum = 0;
  std::lock_guard lk(mu_);
  for (int64_t k = s; k > s - kRateWindow; --k) {
    const int i = slot(k);
    // For second 100 this visits 100 down to 91; a slot stamped with another second is stale and
    // adds nothing.
    if (sec_[i] == k) sum += bytes_[i];
  }
  return mbit(sum) / kRateWindow;
}

double Ring::peak(base::WallTime t) const {
  const int64_t s = unixSecond(t);
  uint64_t best = 0;
  std::lock_guard lk(mu_);
  for (int i = 0; i < kRingSeconds; ++i) {
    if (sec_[i] == 0 && bytes_[i] == 0) continue;
    if (sec_[i] > s - kRingSeconds) best = std::max(best, bytes_[i]);
  }
  return mbit(best);
}

void CountingConn::count(size_t n) {
  if (n == 0) return;
  // Relaxed is enough: the total orders no other memory.
  n_->fetch_add(n, std::memory_order_relaxed);
  ring_->add(n, clock_.WallNow());
}

base::Result<size_t> CountingConn::Read(void* buf, size_t len) {
  auto r = inner()->Read(buf, len);
  // Counts the bytes actually moved, which may be fewer than len.
  if (r) count(*r);
  return r;
}

base::Result<size_t> CountingConn::Write(const void* buf, size_t len) {
  auto r = inner()->Write(buf, len);
  if (r) count(*r);
  return r;
}

}  // namespace lanlane
