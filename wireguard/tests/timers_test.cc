// The lazily armed timer behind every per-peer protocol timer: deadlines
// that move later or earlier, deletion, stop and start, and a timer
// released from inside its own callback.
#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "wireguard/timers.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;

TEST(LazyTimer, FiresOnceAtTheLatestDeadline) {
  base::ManualClock clock;
  int fired = 0;
  LazyTimer t(clock, [&] { ++fired; });
  t.Mod(10s);
  clock.Advance(5s);
  t.Mod(10s);  // now due at 15 s
  clock.Advance(6s);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(t.IsPending());
  clock.Advance(4s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.IsPending());
  clock.Advance(60s);
  EXPECT_EQ(fired, 1);
}

TEST(LazyTimer, AnEarlierDeadlineFiresEarly) {
  base::ManualClock clock;
  int fired = 0;
  LazyTimer t(clock, [&] { ++fired; });
  t.Mod(100s);
  t.Mod(1s);
  clock.Advance(2s);
  EXPECT_EQ(fired, 1);
  clock.Advance(200s);
  EXPECT_EQ(fired, 1);  // the old 100 s callback found nothing pending
}

TEST(LazyTimer, DeletedAndStoppedTimersStayQuiet) {
  base::ManualClock clock;
  int fired = 0;
  LazyTimer t(clock, [&] { ++fired; });
  t.Mod(1s);
  t.Del();
  clock.Advance(2s);
  EXPECT_EQ(fired, 0);

  t.Stop();
  t.Mod(1s);  // ignored while stopped
  clock.Advance(2s);
  EXPECT_EQ(fired, 0);
  t.Start();
  t.Mod(1s);
  clock.Advance(2s);
  EXPECT_EQ(fired, 1);
}

TEST(LazyTimer, ReleasedFromItsOwnCallbackWithoutWaitingForItself) {
  base::ManualClock clock;
  auto holder = std::make_shared<std::unique_ptr<LazyTimer>>();
  bool ran = false;
  *holder = std::make_unique<LazyTimer>(clock, [holder, &ran]() mutable {
    ran = true;
    holder->reset();  // destroys the timer whose callback this is
  });
  (*holder)->Mod(1s);
  clock.Advance(2s);  // would hang if the destructor waited for this callback
  EXPECT_TRUE(ran);
  EXPECT_EQ(*holder, nullptr);
}

}  // namespace
}  // namespace wireguard
