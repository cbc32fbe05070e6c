// The replay window: order, reordering within the window, duplicates, age
// and the counter limit.
#include <gtest/gtest.h>

#include "wireguard/replay.h"

namespace wireguard {
namespace {

constexpr uint64_t kLimit = kRejectAfterMessages;

TEST(ReplayFilter, TakesEachCounterOnceWithinTheWindow) {
  struct Step {
    uint64_t counter;
    bool taken;
  };
  const Step steps[] = {
      {0, true},     {0, false},    {1, true},    {5, true},
      {3, true},     {3, false},    {2, true},    {5, false},
      {2000, true},  {17, true},  // 1983 behind the greatest
      {16, true},                 // 1984 behind: the window's last counter
      {15, false},                // 1985 behind: too old
      {4000, true},  {2000, false}, {3999, true}, {4000 + 64 * 40, true},
      {3999, false},
  };
  ReplayFilter f;
  for (const Step& s : steps) {
    EXPECT_EQ(f.Validate(s.counter, kLimit), s.taken) << "counter " << s.counter;
  }
}

TEST(ReplayFilter, WindowEdgeIsExact) {
  ReplayFilter f;
  ASSERT_TRUE(f.Validate(kReplayWindowSize + 100, kLimit));
  EXPECT_TRUE(f.Validate(100, kLimit));  // exactly the window behind
  EXPECT_FALSE(f.Validate(99, kLimit));  // one further
}

TEST(ReplayFilter, RefusesCountersAtTheLimitAndForgetsOnReset) {
  ReplayFilter f;
  EXPECT_FALSE(f.Validate(kLimit, kLimit));
  EXPECT_TRUE(f.Validate(kLimit - 1, kLimit));
  EXPECT_FALSE(f.Validate(7, kLimit));  // far too old now
  f.Reset();
  EXPECT_TRUE(f.Validate(7, kLimit));
}

}  // namespace
}  // namespace wireguard
