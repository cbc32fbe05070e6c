// The status mirror's pacing on a manual clock: at once, deferred to the
// floor, owed behind a running push, retried after a failure, and its lanes
// dropped once their network is gone.
#include "daemon/status_mirror.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace dovand {
namespace {

using namespace std::chrono_literals;

// A network's store that records each push; a push can be held until the
// test lets it go, or made to fail.
class FakeStatusStore final : public StatusStore {
 public:
  explicit FakeStatusStore(std::string id) : id_(std::move(id)) {}
  std::string NetworkID() const override { return id_; }
  base::Status PutStatus(const base::Context&, std::string_view device_id,
                         std::string_view doc) override {
    std::unique_lock lk(mu_);
    pushes_.push_back(std::string(doc));
    devices_.push_back(std::string(device_id));
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    if (fail_ > 0) {
      --fail_;
      return base::Failf("the service is down");
    }
    ++done_;
    cv_.notify_all();
    return base::Ok();
  }
  base::Result<std::string> FleetStatus(const base::Context&) override { return "{}"; }

  // Waits (in real time) until n pushes began; false on time-out.
  bool AwaitPushes(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return pushes_.size() >= n; });
  }
  std::vector<std::string> Pushes() {
    std::lock_guard lk(mu_);
    return pushes_;
  }
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    fail_ = n;
  }

 private:
  const std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pushes_;
  std::vector<std::string> devices_;
  bool hold_ = false;
  int fail_ = 0;
  int done_ = 0;
};

std::string Doc(const std::string& state, const std::string& extra = "") {
  return R"({"rows":[{"name":"a","state":")" + state + R"(","citizen_state":"ok"}])" + extra + "}";
}

class StatusMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirror_ = StatusMirror::New(StatusMirror::Config{
        .ctx = ctx_,
        .floor = 30s,
        .targets =
            [this] {
              std::lock_guard lk(mu_);
              if (!online_) return std::vector<StatusTarget>{};
              return std::vector<StatusTarget>{{"dev-a", store_}};
            },
        .logf =
            [this](std::string_view line) {
              std::lock_guard lk(mu_);
              log_.push_back(std::string(line));
            },
        .clock = &clock_,
    });
  }
  void TearDown() override {
    store_->Hold(false);
    cancel_();
    mirror_->Close();
  }
  void SetOnline(bool on) {
    std::lock_guard lk(mu_);
    online_ = on;
  }
  // Lets the pushes started so far end (their tasks are joined by the
  // mirror; the clock's timers are what the test steps).
  void Settle() {
    for (int i = 0; i < 1000 && mirror_->PushesRunning() > 0; ++i) std::this_thread::sleep_for(1ms);
  }

  base::ManualClock clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  bool online_ = true;
  std::vector<std::string> log_;
  std::shared_ptr<FakeStatusStore> store_ = std::make_shared<FakeStatusStore>("net-1");
  std::shared_ptr<StatusMirror> mirror_;

 public:
  StatusMirrorTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
};

TEST(StatusDocStateTest, RowsKeyedSortedAndShapesThatDoNotFitHaveNone) {
  auto ab = StatusDocState(
      R"({"rows":[{"name":"a","state":"up","citizen_state":"x"},{"name":"b","state":"down","citizen_state":"y"}]})");
  auto ba = StatusDocState(
      R"({"rows":[{"name":"b","state":"down","citizen_state":"y"},{"name":"a","state":"up","citizen_state":"x"}],"other":1})");
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(*ab,
            "a\x1fup\x1fx\x1e"
            "b\x1f"
            "down\x1fy");
  for (const char* bad :
       {"not json", "[1]", R"({"rows":5})", R"({"rows":[{"name":3}]})", R"({"rows":["x"]})"}) {
    EXPECT_FALSE(StatusDocState(bad)) << bad;
  }
  EXPECT_EQ(StatusDocState("{}"), std::optional<std::string>(""));
}

TEST_F(StatusMirrorTest, TheFirstGoesAtOnceAndASteadyOneWaitsForTheFloor) {
  ASSERT_TRUE(mirror_->Offer(Doc("up")));
  ASSERT_TRUE(store_->AwaitPushes(1));
  Settle();
  clock_.Advance(5s);
  ASSERT_TRUE(mirror_->Offer(Doc("up", R"(,"n":2)")));
  ASSERT_TRUE(mirror_->Offer(Doc("up", R"(,"n":3)")));
  Settle();
  EXPECT_EQ(store_->Pushes().size(), 1u);
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "one deferred push, not one per document";
  clock_.Advance(24s);
  Settle();
  EXPECT_EQ(store_->Pushes().size(), 1u) << "not before 25 s";
  clock_.Advance(1s);
  ASSERT_TRUE(store_->AwaitPushes(2));
  EXPECT_EQ(store_->Pushes()[1], Doc("up", R"(,"n":3)")) << "the latest document goes";
}

TEST_F(StatusMirrorTest, AMovedStateGoesAtOnceUnlessAPushIsUnderWay) {
  ASSERT_TRUE(mirror_->Offer(Doc("up")));
  ASSERT_TRUE(store_->AwaitPushes(1));
  Settle();
  clock_.Advance(2s);
  ASSERT_TRUE(mirror_->Offer(Doc("down")));
  ASSERT_TRUE(store_->AwaitPushes(2)) << "a moved state does not wait for the floor";

  // Held: the next move is owed, and goes one full floor after the push
  // under way has ended.
  Settle();
  store_->Hold(true);
  clock_.Advance(1s);
  ASSERT_TRUE(mirror_->Offer(Doc("asleep", R"(,"sleeping":true)")));
  ASSERT_TRUE(store_->AwaitPushes(3)) << "sleeping goes at once";
  ASSERT_TRUE(mirror_->Offer(Doc("up")));
  EXPECT_EQ(store_->Pushes().size(), 3u);
  clock_.Advance(10s);
  store_->Hold(false);
  Settle();
  EXPECT_EQ(store_->Pushes().size(), 3u);
  clock_.Advance(29s);
  Settle();
  EXPECT_EQ(store_->Pushes().size(), 3u);
  clock_.Advance(1s);
  ASSERT_TRUE(store_->AwaitPushes(4));
  EXPECT_EQ(store_->Pushes()[3], Doc("up"));
}

TEST_F(StatusMirrorTest, AShapelessDocumentKeepsTheKeyAndIsPacedAlone) {
  ASSERT_TRUE(mirror_->Offer(Doc("up")));
  ASSERT_TRUE(store_->AwaitPushes(1));
  Settle();
  clock_.Advance(1s);
  ASSERT_TRUE(mirror_->Offer(R"({"rows":"spoiled"})"));
  ASSERT_TRUE(mirror_->Offer(Doc("up")));  // the key seen before the shapeless one
  Settle();
  EXPECT_EQ(store_->Pushes().size(), 1u);
  ASSERT_TRUE(mirror_->Offer(Doc("down")));
  ASSERT_TRUE(store_->AwaitPushes(2));
}

TEST_F(StatusMirrorTest, AFailedPushIsRetriedAfterOneFloorWithTheNewestDocument) {
  store_->FailNext(1);
  ASSERT_TRUE(mirror_->Offer(Doc("up")));
  ASSERT_TRUE(store_->AwaitPushes(1));
  Settle();
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "status mirror: push to net-1: the service is down");
  }
  clock_.Advance(10s);
  ASSERT_TRUE(mirror_->Offer(Doc("up", R"(,"n":2)")));
  clock_.Advance(19s);
  Settle();
  EXPECT_EQ(store_->Pushes().size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(store_->AwaitPushes(2));
  EXPECT_EQ(store_->Pushes()[1], Doc("up", R"(,"n":2)"));
}

TEST_F(StatusMirrorTest, WithoutANetworkNothingIsTakenAndAGoneNetworkLosesItsLane) {
  SetOnline(false);
  EXPECT_FALSE(mirror_->Offer(Doc("up")));
  SetOnline(true);
  ASSERT_TRUE(mirror_->Offer(Doc("up")));
  ASSERT_TRUE(store_->AwaitPushes(1));
  Settle();
  ASSERT_TRUE(mirror_->Offer(Doc("up", R"(,"n":2)")));
  EXPECT_TRUE(mirror_->HasLane("net-1"));
  SetOnline(false);
  clock_.Advance(30s);
  Settle();
  EXPECT_FALSE(mirror_->HasLane("net-1"));
  EXPECT_EQ(store_->Pushes().size(), 1u);
  // Back on it, the lane is new: its first document goes at once.
  SetOnline(true);
  ASSERT_TRUE(mirror_->Offer(Doc("up", R"(,"n":3)")));
  ASSERT_TRUE(store_->AwaitPushes(2));
}

// Offers from several connections while deferred pushes fire and the
// network comes and goes: every reader and writer of the lanes holds the
// mirror's lock (the sanitizers see a lane erased under a reader).
TEST_F(StatusMirrorTest, LanesSurviveOffersRacingFlushesOfAGoneNetwork) {
  std::atomic<int> running{4};
  std::atomic<int> taken{0};
  std::vector<std::thread> offerers;
  for (int t = 0; t < 4; ++t) {
    offerers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        taken += mirror_->Offer(Doc("up", ",\"t\":" + std::to_string(t))) ? 1 : 0;
      running.fetch_sub(1);
    });
  }
  for (int i = 0; running.load() > 0 || i < 50; ++i) {
    SetOnline(i % 2 == 0);
    clock_.Advance(31s);
  }
  for (auto& t : offerers) t.join();
  SetOnline(true);
  Settle();
  // No lane is left stuck: a moved state still goes out at once.
  const size_t pushed = store_->Pushes().size();
  ASSERT_TRUE(mirror_->Offer(Doc("moved")));
  EXPECT_TRUE(store_->AwaitPushes(pushed + 1)) << taken.load() << " offers taken";
}

}  // namespace
}  // namespace dovand
