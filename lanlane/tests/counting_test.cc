// The rate ring's windows and the counting connection.
#include <gtest/gtest.h>

#include <chrono>

#include "lanlane/counting.h"
#include "netio/tests/fake_conn.h"

namespace lanlane {
namespace {

base::WallTime At(int64_t unix_seconds, int ms = 0) {
  return base::WallTime(std::chrono::seconds(unix_seconds) + std::chrono::milliseconds(ms));
}

// Both adds fall in the same second: 1,250,000 bytes are 10 Mbit. Spread over the ten-second
// window that is 1.0 Mbit/s, while the peak reports the busiest second itself, 10.0. The reading
// second counts as part of the window, so s + 9 still sees the bytes and s + 10 does not; the peak
// drops out the same way between s + 59 and s + 60.
TEST(Ring, OneBusySecondGivesTenSecondRateAndMinutePeak) {
  Ring r;
  const int64_t s = 1'767'225'600;
  r.add(1'000'000, At(s, 100));
  r.add(250'000, At(s, 900));
  for (int k = 0; k < 10; ++k) {
    EXPECT_DOUBLE_EQ(r.rate(At(s + k)), 1.0) << "after " << k << " s";
  }
  EXPECT_DOUBLE_EQ(r.rate(At(s + 10)), 0);
  EXPECT_DOUBLE_EQ(r.peak(At(s + 59)), 10.0);
  EXPECT_DOUBLE_EQ(r.peak(At(s + 60)), 0);
  // A slot stamped after the reading time still counts for the peak.
  EXPECT_DOUBLE_EQ(r.peak(At(s - 5)), 10.0);
}

// The second add must replace the old second's bytes, not join them: 125,000 bytes give a peak of
// 1.0, where a sum would give 11.0.
TEST(Ring, ASlotIsReusedAfterAMinute) {
  Ring r;
  const int64_t s = 1'767'225'600;
  r.add(1'250'000, At(s));
  r.add(125'000, At(s + 60));
  EXPECT_DOUBLE_EQ(r.peak(At(s + 60)), 1.0);
  EXPECT_DOUBLE_EQ(r.rate(At(s + 60)), 0.1);
  r.add(0, At(s + 61));  // nothing, not even a slot
  EXPECT_DOUBLE_EQ(r.rate(At(s + 61)), 0.1);
}

// In C++ -1 % 60 is -1, so a plain remainder would index before the ring. The reading at 5 covers
// seconds -4 to 5 and still includes -1.
TEST(Ring, NegativeSecondsMapIntoTheRing) {
  Ring r;
  r.add(1'250'000, At(-1));
  EXPECT_DOUBLE_EQ(r.rate(At(-1)), 1.0);
  EXPECT_DOUBLE_EQ(r.rate(At(5)), 1.0);
}

// Five bytes written and three read make the total of 8. The manual clock never moves, so all of
// them land in one second of the ring.
TEST(CountingConn, CountsReadsAndWritesIntoOneTotal) {
  base::ManualClock clock;
  auto inner = std::make_shared<netio::testing::FakeConn>(std::vector<std::string>{"abc", ""});
  auto n = std::make_shared<std::atomic<uint64_t>>(0);
  auto ring = std::make_shared<Ring>();
  auto c = std::make_shared<CountingConn>(inner, n, ring, clock);
  ASSERT_TRUE(c->Write("hello"));
  char buf[16];
  auto got = c->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(c->Read(buf, sizeof buf).value(), 0u);  // the end: nothing counted
  EXPECT_EQ(n->load(), 8u);
  EXPECT_DOUBLE_EQ(ring->rate(clock.WallNow()), mbit(8) / kRateWindow);
  EXPECT_EQ(netio::Underlying(c), inner);
}

// CloseWrite reaches the inner connection when that can half-close; for a plain one it falls back
// to a full close, so the other end still sees the stream finish.
TEST(CountingConn, HalfClosesWhatCanAndClosesWhatCannot) {
  base::ManualClock clock;
  auto n = std::make_shared<std::atomic<uint64_t>>(0);
  auto ring = std::make_shared<Ring>();
  auto half = std::make_shared<netio::testing::FakeHalfConn>();
  ASSERT_TRUE(CountingConn(half, n, ring, clock).CloseWrite());
  EXPECT_EQ(half->close_writes(), 1);
  EXPECT_FALSE(half->closed());
  auto plain = std::make_shared<netio::testing::FakeConn>();
  ASSERT_TRUE(CountingConn(plain, n, ring, clock).CloseWrite());
  EXPECT_TRUE(plain->closed());
}

}  // namespace
}  // namespace lanlane
