// The handshake rate limit under load: a burst of five, then twenty a
// second, per source.
#include <gtest/gtest.h>

#include "wireguard/ratelimiter.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;

// Each test gives a new RateLimiter explicit times, so refill and expiry are checked without
// sleeping.
TEST(RateLimiter, BurstThenSteadyRatePerSource) {
  RateLimiter rl;
  base::SteadyTime t(std::chrono::hours(1));
  base::IPAddr a = *base::IPAddr::Parse("192.0.2.1"), b = *base::IPAddr::Parse("192.0.2.2");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.Allow(a, t)) << i;
  EXPECT_FALSE(rl.Allow(a, t));
  EXPECT_TRUE(rl.Allow(b, t));  // another source has its own bucket
  EXPECT_FALSE(rl.Allow(a, t + 40ms));
  // Twenty a second is one every 50 ms: 40 ms is too soon, 50 ms is just enough, and 60 ms is only
  // 10 ms after the last one allowed.
  EXPECT_TRUE(rl.Allow(a, t + 50ms));
  EXPECT_FALSE(rl.Allow(a, t + 60ms));
}

TEST(RateLimiter, AnIPv6SourceIsLimitedByIts64) {
  RateLimiter rl;
  base::SteadyTime t(std::chrono::hours(1));
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(rl.Allow(*base::IPAddr::Parse(fmt::format("2001:db8::{}", i + 1)), t));
  // This address shares its first 64 bits with the five above, so their burst is already spent;
  // the next differs in the fourth group.
  EXPECT_FALSE(rl.Allow(*base::IPAddr::Parse("2001:db8::ffff"), t));
  EXPECT_TRUE(rl.Allow(*base::IPAddr::Parse("2001:db8:0:1::1"), t));
}

TEST(RateLimiter, IdleSourcesAreForgotten) {
  RateLimiter rl;
  base::SteadyTime t(std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) rl.Allow(*base::IPAddr::Parse(fmt::format("192.0.2.{}", i + 1)), t);
  EXPECT_EQ(rl.Tracked(), 10u);
  // A request two seconds later leaves only its own source tracked.
  rl.Allow(*base::IPAddr::Parse("198.51.100.1"), t + 2s);
  EXPECT_EQ(rl.Tracked(), 1u);
}

}  // namespace
}  // namespace wireguard
