/*
 * Exercises the wake-up, clock and task primitives, mostly with real threads and a clock that
 * moves by hand. Timeouts are driven by a helper thread that first waits until the tested call is
 * blocked on the ManualClock and then advances it, so no test depends on sleeping. The
 * thread-refusal test runs in a forked child, because it lowers a process limit that must not
 * touch the other tests.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // The notify may come before or after Wait begins; the held wake makes both orders end with
  // true.
  std::thread t([&] { n.Notify(); });
  EXPECT_TRUE(n.Wait(Context()));
  t.join();

  // Nothing notifies this time, so the cancelled context is what ends the wait, and the result is
  // false.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread c([c = cancel] { c(); });
  EXPECT_FALSE(n.Wait(ctx));
  c.join();
}

TEST(Notifier, WaitForGivesUpOnTheClock) {
  ManualClock clock;
  Notifier n;
  std::thread adv([&] {
    // The clock may move only once the waiter is blocked. If it advanced first, the 15 seconds
    // would be counted from the later time and the wait would not end.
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
  // Its callback runs with the clock at 1 s, so the nested timer is due at 1+1 = 2 s, ahead of the
  // one at 3. Had the clock already jumped to 5 s, it would be due at 6 and be missed. Dropping
  // the nested handle does not cancel the timer.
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
    // Eight workers with one child each make 16. A child is added while its parent still counts as
    // running, so the group cannot look empty in between.
    g.Go("worker", [&] {
      ++ran;
      g.Go("child", [&] { ++ran; });
    });
  }
  g.Wait();
  EXPECT_EQ(ran, 16);
  EXPECT_EQ(g.Running(), 0u);
}

// A child process that may not start another thread: an unprivileged user
// (root ignores the limit) whose process limit is lowered to nothing. Go must
// report the refusal and leave the group as it was: Wait returns, nothing
// counts as running, and once the limit is lifted the same group starts and
// joins tasks again. The child answers with its exit code; an alarm ends it
// if Wait hangs.
TEST(TaskGroup, GoReportsAThreadThatCannotStartAndWaitStillReturns) {
  // The number in a failed check names the step: 14, for example, is kStillRunning.
  enum : int {
    kOk = 0,
    kCannotDrop = 10,
    kCannotLimit,
    kStartedAnyway,
    kWrongText,
    kStillRunning,
    kRanAnyway,
    kCannotLift,
    kNotReusable,
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(kCannotDrop);
    rlimit old{};
    getrlimit(RLIMIT_NPROC, &old);
    // Lowers the soft limit and keeps the hard one, since an unprivileged process may raise its
    // soft limit again only up to the hard limit.
    const rlimit none{0, old.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(kCannotLimit);

    std::atomic<bool> ran{false};
    TaskGroup g;
    Status s = g.Go("refused", [&] { ran = true; });
    if (s) _exit(kStartedAnyway);
    if (!s.error().text().starts_with("start task \"refused\": ")) _exit(kWrongText);
    g.Wait();
    if (g.Running() != 0) _exit(kStillRunning);
    if (ran) _exit(kRanAnyway);

    if (setrlimit(RLIMIT_NPROC, &old) != 0) _exit(kCannotLift);
    if (!g.Go("accepted", [&] { ran = true; })) _exit(kNotReusable);
    g.Wait();
    _exit(ran && g.Running() == 0 ? kOk : kNotReusable);
  }
  int status = 0;
  // The signal check comes before the exit code, which has a meaning only for a child that exited
  // by itself.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "child ended by signal " << WTERMSIG(status)
                                    << (WTERMSIG(status) == SIGALRM ? " (Wait hung)" : "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  TaskGroup g;
  // Counted before the tasks start, or Wait could find zero and return early.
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
  // One count stays open, so the first WaitFor runs into its timeout. After Done the second
  // returns true although nobody advances the clock.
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
