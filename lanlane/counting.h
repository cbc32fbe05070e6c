// Traffic counters and rates of the LAN lane.
//
// Every connection the lane hands out or counts passes through a
// countingConn: proven lane connections (both the dialer's and the door's)
// count as the peer's LAN traffic, overlay connections given to Wrap or
// Count as its overlay traffic. Reads and writes add to one atomic total
// per peer and kind, and to a ring of 60 one-second slots from which status
// reads a 10-second rate and a 60-second peak.
//
// Threads: any number of connections count into one counter and ring at
// once; each ring has its own lock, held for a few steps and never with the
// lane's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "netio/conn.h"

namespace lanlane {

inline constexpr int kRingSeconds = 60;
inline constexpr int kRateWindow = 10;

// Megabits of a byte count.
double mbit(uint64_t bytes);

class Ring {
 public:
  void add(uint64_t n, base::WallTime t);
  // Mbit/s over the 10 seconds ending with t's second (that one included).
  double rate(base::WallTime t) const;
  // The busiest second of the last 60, in Mbit/s.
  double peak(base::WallTime t) const;

 private:
  static int slot(int64_t sec);
  mutable std::mutex mu_;  // guards sec_ and bytes_
  std::array<int64_t, kRingSeconds> sec_{};
  std::array<uint64_t, kRingSeconds> bytes_{};
};

// A connection that counts what it reads and writes into n and ring.
class CountingConn final : public netio::WrappedConn {
 public:
  CountingConn(std::shared_ptr<netio::Conn> inner, std::shared_ptr<std::atomic<uint64_t>> n,
               std::shared_ptr<Ring> ring, base::Clock& clock)
      : WrappedConn(std::move(inner)), n_(std::move(n)), ring_(std::move(ring)), clock_(clock) {}

  base::Result<size_t> Read(void* buf, size_t len) override;
  base::Result<size_t> Write(const void* buf, size_t len) override;
  using Conn::Write;

 private:
  void count(size_t n);
  std::shared_ptr<std::atomic<uint64_t>> n_;
  std::shared_ptr<Ring> ring_;
  base::Clock& clock_;
};

}  // namespace lanlane
