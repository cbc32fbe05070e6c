// The handshake rate limit applied while the device is under load: each
// source (an IPv4 address, or the /64 of an IPv6 one) may send 20 handshake
// messages a second with a burst of 5. A token bucket per source; sources
// idle for a second are forgotten.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/ip.h"

namespace wireguard {

class RateLimiter {
 public:
  bool Allow(const base::IPAddr& source, base::SteadyTime now);
  size_t Tracked();

 private:
  struct Bucket {
    int64_t tokens;  // nanoseconds of credit
    base::SteadyTime last;
  };
  std::mutex mu_;  // guards every field below
  std::map<std::array<uint8_t, 9>, Bucket> buckets_;
  base::SteadyTime last_sweep_{};
};

}  // namespace wireguard
