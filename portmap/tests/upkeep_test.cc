/*
 * Checks the timing and the reporting of the renewal loop without a router. The fixture runs
 * maintainWith() on a thread of its own with scripted attempt results, while the test thread moves
 * a manual clock from one wait to the next. Attempts, callbacks and log lines are recorded under
 * one mutex and compared after the thread has been joined. When the script is used up, the attempt
 * itself cancels the context, which ends both the loop and the stepping.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "portmap/protocols.h"

namespace portmap {
namespace {

// A lifetime of 40 s halves to 20 s and is raised to 30 s; 8000 s halves to 4000 s and is cut to
// an hour. Zero gives the longest wait, not the shortest, and 61 s shows that half seconds
// survive.
TEST(RenewAfterTest, HalfTheLifetimeWithinThirtySecondsAndAnHour) {
  struct Case {
    base::Duration lifetime, want;
  };
  for (const auto& c : std::vector<Case>{
           {base::seconds(7200), base::hours(1)},
           {base::seconds(3600), base::minutes(30)},
           {base::seconds(40), base::seconds(30)},
           {base::seconds(0), base::hours(1)},
           {base::seconds(61), base::milliseconds(30500)},
           {base::seconds(8000), base::hours(1)},
       })
    EXPECT_EQ(renewAfter(c.lifetime), c.want) << c.lifetime.count();
}

// The loop driven by a script of attempt results on a manual clock.
class UpkeepTest : public ::testing::Test {
 protected:
  void Run(std::deque<base::Result<Grant>> script) {
    script_ = std::move(script);
    task_ = std::thread([this] {
      maintainWith(
          ctx_,
          [this](const base::Context&) -> base::Result<Grant> {
            std::lock_guard lock(mu_);
            // Recorded as an offset from the start, so the expectations can be written as plain
            // minutes.
            attempts_at_.push_back(clock_.Now() - start_);
            if (script_.empty()) {
              cancel_();  // the script is over: end the loop inside an attempt
              return Grant{"192.0.2.99:1", base::hours(2)};
            }
            auto r = script_.front();
            script_.pop_front();
            return r;
          },
          [this](const std::string& e) {
            std::lock_guard lock(mu_);
            calls_.push_back(e);
          },
          clock_,
          [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
          });
    });
    // Step through every wait until the script runs out.
    while (!ctx_.Done()) {
      // A false result means that no wait could be stepped over in the given real time, for
      // instance because the loop is between two waits; the context is then looked at again.
      if (!clock_.AdvanceToNext(std::chrono::milliseconds(200))) continue;
    }
    task_.join();
  }
  static base::Result<Grant> Granted(std::string ep, int lifetime_s) {
    return Grant{std::move(ep), base::seconds(lifetime_s)};
  }
  static base::Result<Grant> Refused() { return base::Fail(ErrUnavailable); }

  base::ManualClock clock_;
  // Members are initialised in the order of declaration, so clock_ must stay above start_, and cc_
  // above the two members taken from it.
  const base::SteadyTime start_ = clock_.Now();
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::mutex mu_;
  std::deque<base::Result<Grant>> script_;
  std::vector<base::Duration> attempts_at_;
  std::vector<std::string> calls_, lines_;
  std::thread task_;
};

TEST_F(UpkeepTest, PublishesChangesOnlyAndRetriesAnHourAfterAFailure) {
  Run({Refused(), Granted("203.0.113.7:51820", 7200), Granted("203.0.113.7:51820", 7200),
       Granted("203.0.113.7:40000", 120), Refused(), Refused()});
  using std::chrono::minutes;
  // The grants of 7200 s are renewed after 60 minutes and the one of 120 s after one minute, hence
  // 180 and then 181. The seventh attempt, at 301, is the one that finds the script empty.
  EXPECT_EQ(attempts_at_,
            (std::vector<base::Duration>{minutes(0), minutes(60), minutes(120), minutes(180),
                                         minutes(181), minutes(241), minutes(301)}));
  // The first refusal reports nothing because nothing was published yet, the repeated grant is no
  // change, and of the last two refusals only the first reports the loss.
  EXPECT_EQ(calls_, (std::vector<std::string>{"203.0.113.7:51820", "203.0.113.7:40000", ""}));
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "portmap: the router holds 203.0.113.7:51820 open for this device",
                "portmap: the router holds 203.0.113.7:40000 open for this device",
                "portmap: the 203.0.113.7:40000 lease died; punching continues without it"}));
}

TEST_F(UpkeepTest, AContextEndingDuringAnAttemptStopsWithoutACallback) {
  // The script is empty: the first attempt ends the context and would
  // have succeeded.
  Run({});
  EXPECT_EQ(attempts_at_.size(), 1u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(lines_.empty());
}

TEST(AttemptTest, EachAttemptRunsUnderAThirtySecondLimit) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::optional<base::Duration> left;
  maintainWith(
      ctx,
      [&, c = cancel](const base::Context& actx) -> base::Result<Grant> {
        // The deadline is measured on the real steady clock, although the waits of the loop use
        // the manual one.
        left = *actx.Deadline() - std::chrono::steady_clock::now();
        // Cancelling here makes maintainWith() return after this single attempt, so it can run on
        // the test's own thread.
        c();
        return base::Fail(ErrUnavailable);
      },
      [](const std::string&) {}, clock, [](std::string_view) {});
  ASSERT_TRUE(left);
  EXPECT_LE(*left, kAttemptLimit);
  // The five seconds of slack allow for a slow machine between setting the deadline and reading
  // it.
  EXPECT_GT(*left, kAttemptLimit - base::seconds(5));
}

}  // namespace
}  // namespace portmap
