/*
 * Exercises how an end, a deadline or a value passes from a context to those derived from it.
 * Deadline and sleep tests use a ManualClock, where time moves only when a test calls Advance, so
 * a 24-hour sleep takes no real time. Tests with a second thread pass it a copy of the cancel
 * function and join it before returning.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  // A callback on an ended context runs at once, so ran staying false also shows that the
  // background has not ended.
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle of three levels tests both directions: the end must reach grandchild
  // below and leave parent above untouched.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().text(), "context canceled");

  cancel_child();  // a second cancel changes nothing
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  (void)cancel_grandchild;
}

TEST(Context, CallbacksRunOnceAndDeregistered) {
  auto [ctx, cancel] = WithCancel(Context());
  int a = 0, b = 0;
  auto ra = ctx.OnDone([&] { ++a; });
  {
    auto rb = ctx.OnDone([&] { ++b; });
  }  // rb gone before the end: must not run
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  auto rl = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback on an ended context runs at once";
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), seconds(20), clock);
  auto [child, cc] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + seconds(20));
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());

  // 19 of the 20 seconds leave the context live; the next one lands exactly on the deadline, which
  // already counts as reached.
  clock.Advance(seconds(19));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.Err().text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first end wins";
  (void)cc;
}

TEST(Context, EarlierParentDeadlineWins) {
  ManualClock clock;
  auto [parent, cp] = WithTimeout(Context(), seconds(5), clock);
  auto [child, cc] = WithTimeout(parent, seconds(60), clock);
  // The child asked for 60 seconds but reports its parent's 5, the smaller of the two.
  EXPECT_EQ(*child.Deadline(), clock.Now() + seconds(5));
  clock.Advance(seconds(5));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  (void)cp;
  (void)cc;
}

TEST(Context, PastDeadlineEndsAtOnce) {
  ManualClock clock;
  auto [ctx, cancel] = WithDeadline(Context(), clock.Now() - seconds(1), clock);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  (void)cancel;
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context());
  // The pause makes it likely that Wait is already blocked when the cancel comes, but the test
  // holds in either order.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Context, RegistrationResetWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(30));
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  // entered is set before the callback's 30 ms pause and finished after it, so Reset is normally
  // called mid-callback and must wait for finished.
  reg.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback still ran";
  t.join();
}

TEST(Context, ValuesAreFoundUpTheChain) {
  struct Server {
    int id;
  };
  auto ctx = WithValue(Context(), std::make_shared<const Server>(Server{7}));
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_TRUE(child.Value<Server>());
  EXPECT_EQ(child.Value<Server>()->id, 7);
  EXPECT_FALSE(Context().Value<Server>());
  (void)cancel;
}

TEST(Context, SleepEndsEarlyOnCancel) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, c = cancel] {
    // Cancels only once the main thread is blocked on the clock. Nobody advances the clock in this
    // half, so only the cancel can end the sleep.
    clock.AwaitBlocked(1);
    c();
  });
  auto r = Sleep(ctx, hours(24), clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  t.join();

  std::thread adv([&] {
    // An Advance made before Sleep began would not count towards its 24 hours, and the sleep would
    // never end.
    clock.AwaitBlocked(1);
    clock.Advance(hours(24));
  });
  EXPECT_TRUE(Sleep(Context(), hours(24), clock));
  adv.join();
}

}  // namespace
}  // namespace base
