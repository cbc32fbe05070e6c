// The browse watch on a manual clock: when it rebuilds, how its wait grows
// and comes back, and when it ends; and the holder that keeps a rebuild
// racing tear-down from bringing a browse back.
#include "daemon/browse_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"

namespace dovand {
namespace {

using namespace std::chrono_literals;

// A watch on its own thread with scripted health, stepped wait by wait.
class Watch {
 public:
  // health(t) gives the error at t seconds after the start.
  explicit Watch(std::function<base::Error(double)> health) : health_(std::move(health)) {
    start_ = clock_.Now();
    BrowseWatch w;
    w.health = [this] { return health_(At()); };
    w.rebuild = [this](const base::Context&) -> base::Status {
      std::lock_guard lock(mu_);
      rebuilds_.push_back(At());
      return base::Failf("no multicast here");
    };
    w.check = kBrowseHealthInterval;
    w.floor = kBrowseRetryFloor;
    w.ceiling = kBrowseRetryCeiling;
    w.healthy = kBrowseHealthyFor;
    thread_ = std::thread([this, w] {
      watchBrowse(ctx_, w, clock_, [this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      });
      ended_ = true;
    });
  }
  ~Watch() {
    cancel_();
    thread_.join();
  }

  // Steps the clock from wait to wait until t seconds have passed or the
  // watch ended.
  void RunUntil(double t) {
    while (!ended_ && At() < t) {
      if (!clock_.AdvanceToNext(2s)) break;
    }
  }
  double At() const { return std::chrono::duration<double>(clock_.Now() - start_).count(); }
  std::vector<double> Rebuilds() {
    std::lock_guard lock(mu_);
    return rebuilds_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Ended() const { return ended_; }
  void Stop() { cancel_(); }

 private:
  base::ManualClock clock_;
  base::SteadyTime start_;
  std::function<base::Error(double)> health_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context());
  base::Context& ctx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
  std::mutex mu_;  // guards rebuilds_, lines_
  std::vector<double> rebuilds_;
  std::vector<std::string> lines_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

const base::Error kNotListening("this device is not listening on the local network");

TEST(BrowseWatch, RebuildsAfterOneSecondThenDoublesUpToAMinute) {
  Watch w([](double) { return kNotListening; });
  w.RunUntil(250);
  // The first tick (1 s) finds no browse and rebuilds 1 s later; each
  // failure doubles the wait (the tick that fell due meanwhile is taken at
  // once), up to 60 s between attempts.
  auto rebuilds = w.Rebuilds();
  rebuilds.resize(std::min<size_t>(rebuilds.size(), 9));  // the clock may step once past 250 s
  EXPECT_EQ(rebuilds, (std::vector<double>{2, 4, 8, 16, 32, 64, 124, 184, 244}));
  auto lines = w.Lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "the local network is not being heard (this device is not listening on the local "
            "network); rebuilding in 1s");
  EXPECT_EQ(lines[1], "the local-network browse could not be rebuilt: no multicast here");
  EXPECT_NE(lines[2].find("rebuilding in 2s"), std::string::npos) << lines[2];
  EXPECT_NE(lines[12].find("rebuilding in 1m0s"), std::string::npos) << lines[12];
}

TEST(BrowseWatch, AMinuteOfHealthBringsTheWaitBackAndLessKeepsItGrown) {
  // Unheard until 10 s, heard from 10 s to 40 s, unheard until 60 s, heard
  // from 60 s to 200 s, unheard after.
  Watch w([](double t) {
    const bool healthy = (t >= 10 && t < 40) || (t >= 60 && t < 200);
    return healthy ? base::Error() : kNotListening;
  });
  w.RunUntil(210);
  std::vector<std::string> waits;
  for (const auto& l : w.Lines()) {
    if (auto at = l.find("rebuilding in "); at != std::string::npos)
      waits.push_back(l.substr(at + 14));
  }
  // Health is counted from the first healthy tick: 16 s to 40 s is too
  // short, so at 40 s the wait carries on from 16 s; 88 s to 148 s is a
  // minute, so at 200 s it is 1 s again.
  waits.resize(std::min<size_t>(waits.size(), 7));
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1s"}));
  auto rebuilds = w.Rebuilds();
  rebuilds.resize(std::min<size_t>(rebuilds.size(), 7));
  EXPECT_EQ(rebuilds, (std::vector<double>{2, 4, 8, 16, 56, 88, 201}));
}

TEST(BrowseWatch, ABrowseItsContextStoppedEndsTheWatchWithoutARebuild) {
  Watch w([](double t) { return t < 5 ? base::Error() : lansd::ErrBrowseClosed; });
  w.RunUntil(30);
  EXPECT_TRUE(w.Ended());
  EXPECT_TRUE(w.Rebuilds().empty());
  EXPECT_TRUE(w.Lines().empty());
}

TEST(BrowseWatch, TheOverlaysEndStopsItMidWait) {
  Watch w([](double) { return kNotListening; });
  w.RunUntil(1);  // the first tick: waiting 1 s for the rebuild
  w.Stop();
  for (int i = 0; i < 200 && !w.Ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(w.Ended());
  EXPECT_TRUE(w.Rebuilds().empty());
}

TEST(BrowseHolder, ARebuildAfterTearDownNeverBringsABrowseBack) {
  BrowseHolder holder;
  EXPECT_EQ(holder.health().text(), "this device is not listening on the local network");
  EXPECT_TRUE(holder.sightings().empty());

  auto [overlay, end_overlay] = base::WithCancel(base::Context());
  base::ManualClock clock;
  auto first = std::make_shared<lansd::Browser>(clock);
  EXPECT_TRUE(holder.setWhileLive(overlay, first));
  EXPECT_EQ(holder.current(), first);
  EXPECT_FALSE(holder.health());

  // Tear-down: the overlay ends, then the holder is cleared. A rebuild
  // that finishes now (its browse made just before the end) is not kept.
  end_overlay();
  holder.set(nullptr);
  auto late = std::make_shared<lansd::Browser>(clock);
  EXPECT_FALSE(holder.setWhileLive(overlay, late));
  EXPECT_EQ(holder.current(), nullptr);

  // Nor over the next overlay's browse.
  auto [next, end_next] = base::WithCancel(base::Context());
  auto second = std::make_shared<lansd::Browser>(clock);
  EXPECT_TRUE(holder.setWhileLive(next, second));
  EXPECT_FALSE(holder.setWhileLive(overlay, late));
  EXPECT_EQ(holder.current(), second);
  end_next();
}

}  // namespace
}  // namespace dovand
