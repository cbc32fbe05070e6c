#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>

namespace base {
namespace {

TEST(Notifier, HoldsOneWake) {
  Notifier n;
  EXPECT_FALSE(n.TryTake());
  n.Notify();
  n.Notify();
  EXPECT_TRUE(n.TryTake());
  EXPECT_FALSE(n.TryTake()) << "two notifies before a take leave one wake";
}

TEST(Notifier, WaitEndsOnWakeOrContext) {
  Notifier n;
  std::thread t([&] { n.Notify(); });
  EXPECT_TRUE(n.Wait(Context()));
  t.join();

  auto [ctx, cancel] = WithCancel(Context());
  std::thread c([c = cancel] { c(); });
  EXPECT_FALSE(n.Wait(ctx));
  c.join();
}

TEST(Notifier, WaitForGivesUpOnTheClock) {
  ManualClock clock;
  Notifier n;
  std::thread adv([&] {
    clock.AwaitBlocked(1);
    clock.Advance(seconds(15));
  });
  EXPECT_FALSE(n.WaitFor(Context(), seconds(15), clock));
  adv.join();
}

TEST(ManualClock, TimersRunInDueOrderWithinOneAdvance) {
  ManualClock clock;
  std::vector<int> order;
  auto t3 = clock.AfterFunc(seconds(3), [&] { order.push_back(3); });
  auto t1 = clock.AfterFunc(seconds(1), [&] {
    order.push_back(1);
    clock.AfterFunc(seconds(1), [&] { order.push_back(2); });  // due at 2 s
  });
  auto t9 = clock.AfterFunc(seconds(9), [&] { order.push_back(9); });
  EXPECT_TRUE(t9->Stop());
  clock.Advance(seconds(5));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(t3->Stop()) << "a timer that ran cannot be stopped";
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ManualClock, WallFollowsSteadyUntilSet) {
  ManualClock clock;
  auto w = clock.WallNow();
  clock.Advance(minutes(10));
  EXPECT_EQ(clock.WallNow() - w, minutes(10));
  clock.SetWall(w + hours(24));
  EXPECT_EQ(clock.WallNow() - w, hours(24));
}

TEST(TaskGroup, WaitJoinsTasksStartedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    g.Go("worker", [&] {
      ++ran;
      g.Go("child", [&] { ++ran; });
    });
  }
  g.Wait();
  EXPECT_EQ(ran, 16);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  TaskGroup g;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    g.Go([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 4);
  ManualClock clock;
  wg.Add(1);
  std::thread adv([&] {
    clock.AwaitBlocked(1);
    clock.Advance(seconds(2));
  });
  EXPECT_FALSE(wg.WaitFor(seconds(2), clock));
  adv.join();
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(seconds(2), clock));
}

}  // namespace
}  // namespace base
