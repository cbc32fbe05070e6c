// Stop over many doors, the window and Group, with doors that only record.
#include "drain/drain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace drain {
namespace {

// Checks the order, concurrency and error handling of Stop and Group with doors that touch no
// network, and the arithmetic of the window. Each FakeDoor appends its calls to a Log shared by
// the test's doors, then sleeps or fails as told. The Log locks because drains arrive from several
// threads, and it must outlive the doors, which hold a plain pointer to it.
struct Log {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
};

class FakeDoor : public Door {
 public:
  FakeDoor(Log* log, std::string name, base::Duration drain_for = {}, std::string err = {})
      : log_(log), name_(std::move(name)), drain_for_(drain_for), err_(std::move(err)) {}
  void StopAccepting() override { log_->Add("stop " + name_); }
  base::Status Drain(const base::Context&) override {
    log_->Add("drain " + name_);
    std::this_thread::sleep_for(drain_for_);
    if (!err_.empty()) return std::unexpected(base::Error(err_));
    return {};
  }

 private:
  Log* log_;
  std::string name_;
  base::Duration drain_for_;
  std::string err_;
};

TEST(DrainTest, StopStopsAcceptingEverywhereFirstThenDrainsConcurrently) {
  Log log;
  Doors doors;
  for (const char* n : {"a", "b", "c"}) {
    doors.push_back(std::make_shared<FakeDoor>(&log, n, base::milliseconds(300)));
  }
  doors.insert(doors.begin() + 1, nullptr);  // absent entries are skipped
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop(base::Context(), doors));
  auto took = std::chrono::steady_clock::now() - start;
  // Three stops and three drains; the null door logs nothing.
  ASSERT_EQ(log.events.size(), 6u);
  // Only the stops have a fixed order, because the drains run on separate threads.
  EXPECT_EQ((std::vector<std::string>(log.events.begin(), log.events.begin() + 3)),
            (std::vector<std::string>{"stop a", "stop b", "stop c"}));
  EXPECT_GE(took, base::milliseconds(300));
  EXPECT_LT(took, base::milliseconds(600));  // about one drain, not three
}

TEST(DrainTest, StopOfNothingReturnsAtOnce) {
  EXPECT_TRUE(Stop(base::Context(), {}));
  EXPECT_TRUE(Stop(base::Context(), {nullptr, nullptr}));
  EXPECT_TRUE(Close({}));
}

TEST(DrainTest, StopJoinsErrorsInDoorOrder) {
  Log log;
  // The first door fails after 50 ms, when the third has normally failed already, yet its text
  // comes first because errors are joined by slot and not by finishing time.
  Doors doors{std::make_shared<FakeDoor>(&log, "slow", base::milliseconds(50), "first door failed"),
              std::make_shared<FakeDoor>(&log, "ok"),
              std::make_shared<FakeDoor>(&log, "fast", base::Duration{}, "third door failed")};
  auto st = Stop(base::Context(), doors);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "first door failed\nthird door failed");
}

TEST(DrainTest, GroupAsksForItsDoorsEachTime) {
  Log log;
  int asked = 0;
  Doors current{std::make_shared<FakeDoor>(&log, "one"), nullptr};
  Group g([&] {
    ++asked;
    return current;
  });
  g.StopAccepting();
  current.push_back(std::make_shared<FakeDoor>(&log, "two"));
  // Drain goes through Stop, which calls StopAccepting again on the new list. One stop from the
  // first call, then two stops and two drains, make five events from two fetches.
  EXPECT_TRUE(g.Drain(base::Context()));
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(log.events.size(), 5u);
  std::sort(log.events.begin() + 3, log.events.end());  // the two drains run concurrently
  EXPECT_EQ(log.events, (std::vector<std::string>{"stop one", "stop one", "stop two", "drain one",
                                                  "drain two"}));
}

TEST(DrainTest, WindowIgnoresNonPositiveValues) {
  EXPECT_EQ(Window(), base::milliseconds(4500));
  SetWindow(base::Duration{0});
  SetWindow(-base::seconds(1));
  EXPECT_EQ(Window(), base::milliseconds(4500));
  // 4500 ms of window plus the 500 ms tail.
  EXPECT_EQ(Budget(), base::seconds(5));
  SetWindow(base::seconds(2));
  EXPECT_EQ(Window(), base::seconds(2));
  EXPECT_EQ(Budget(), base::milliseconds(2500));
  // The window is shared by the whole process, and other checks here expect the 4500 ms default.
  SetWindow(kDefaultWindow);
}

TEST(DrainTest, DeadlineEndsAfterTheWindow) {
  base::ManualClock clock;
  auto [ctx, cancel] = Deadline(clock);
  // With a 4500 ms window, 4499 ms leaves the context live and one more millisecond ends it.
  clock.Advance(base::milliseconds(4499));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(base::milliseconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace drain
