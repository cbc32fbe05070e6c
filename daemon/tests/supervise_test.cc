// The supervising task on a manual clock: commands one at a time, the poll
// on its cadence with the change floor, kicks, and revocation.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "daemon/commander.h"
#include "daemon/daemon.h"
#include "syncer/syncer.h"
#include "testing/fake_peer_engine.h"
#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storetest::MemoryStore;

const base::WallTime kStart = base::WallTime{} + std::chrono::hours(24 * 365 * 56);

class SuperviseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the control socket's path must fit a socket address.
    char tmpl[] = "/tmp/sv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "slot");
    Options o;
    o.DataDir = (dir_ / "data").string();
    o.BackendPort = 8080;
    o.Logger = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    Seams seams;
    seams.clock = &clock_;
    auto d = Daemon::New(o, seams);
    ASSERT_TRUE(d) << d.error().text();
    d_ = *d;
    ASSERT_TRUE(d_->Start());
  }
  void TearDown() override {
    if (d_) {
      EXPECT_TRUE(d_->Close());
    }
    fs::remove_all(dir_);
  }

  // A member device dev-b of a network whose authority is dev-a, with an
  // overlay published through a command (as the bring-up runs on the
  // supervising task).
  void RunOverlay(base::Duration idle = 15s) {
    using namespace membershiptest;
    PutNetwork(*store_, NetworkOf("dev-a"));
    auto a = DeviceOf("dev-a", "100.83.0.1", "authority");
    a.wg_public_key = base::Base64Encode(std::string(32, 'a'));
    PutDevice(*store_, a);
    auto b = DeviceOf("dev-b", "100.83.0.2");
    b.wg_public_key = base::Base64Encode(std::string(32, 'b'));
    PutDevice(*store_, b);
    auto member = std::make_shared<membership::SharedMembership>(membership::Membership{
        .self = StoredDevice(*store_, "dev-b"), .network = StoredNetwork(*store_)});
    syncer::SyncerConfig cfg;
    cfg.clock = &clock_;
    cfg.idle_interval = idle;
    cfg.active_interval = idle;
    auto s = syncer::NewSyncer(store_, engine_, member, dir_ / "slot", cfg);
    ASSERT_TRUE(d_->submit(base::Context::Background(), [&](const base::Context&) {
      d_->publishOverlay({.syncer = s, .member = member, .store = store_, .changes = true});
      return base::Ok();
    }));
  }

  // Passes so far: each pass lists the network's devices once.
  size_t Passes() {
    size_t n = 0;
    for (const auto& c : store_->Calls())
      n += c.op == MemoryStore::Op::kListDir && c.path == "devices";
    return n;
  }

  // Waits (real time) until the pass count reaches n.
  bool AwaitPasses(size_t n) {
    for (int i = 0; i < 2000 && Passes() < n; ++i) std::this_thread::sleep_for(1ms);
    return Passes() >= n;
  }

  // Lets the supervising task settle into its wait, then moves the clock.
  void Advance(base::Duration d) {
    ASSERT_TRUE(clock_.AwaitBlocked(1));
    clock_.Advance(d);
  }

  base::ManualClock clock_{kStart};
  fs::path dir_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<syncer::testing::FakePeerEngine> engine_ =
      std::make_shared<syncer::testing::FakePeerEngine>();
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(SuperviseTest, CommandsRunOneAtATimeInTheOrderTheyArrive) {
  EXPECT_EQ(d_->currentState(), "unenrolled");
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> submitters;
  for (int i = 0; i < 4; ++i) {
    submitters.emplace_back([&, i] {
      auto st = d_->submit(base::Context::Background(), [&, i](const base::Context&) {
        if (running.fetch_add(1) != 0) overlaps++;
        std::this_thread::sleep_for(2ms);
        {
          std::lock_guard lock(order_mu);
          order.push_back(i);
        }
        running.fetch_sub(1);
        return i == 2 ? base::Status(base::Failf("work {} failed", i)) : base::Ok();
      });
      if (i == 2) {
        EXPECT_EQ(st.error().text(), "work 2 failed");
      } else {
        EXPECT_TRUE(st);
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(order.size(), 4u);
}

TEST_F(SuperviseTest, ACallerThatStopsWaitingFirstNeverHasItsWorkRun) {
  // The supervising task is busy with a long command.
  std::atomic<bool> release{false};
  std::thread busy([&] {
    EXPECT_TRUE(d_->submit(base::Context::Background(), [&](const base::Context&) {
      while (!release) std::this_thread::sleep_for(1ms);
      return base::Ok();
    }));
  });
  std::atomic<bool> ran{false};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, clock_);
  std::thread late([&, c = ctx] {
    auto st = d_->submit(c, [&](const base::Context&) {
      ran = true;
      return base::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  });
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  clock_.Advance(5s);
  late.join();
  release = true;
  busy.join();
  // A later command runs; the timed-out one never did.
  EXPECT_TRUE(
      d_->submit(base::Context::Background(), [](const base::Context&) { return base::Ok(); }));
  EXPECT_FALSE(ran.load());
  cancel();
}

TEST_F(SuperviseTest, SubmissionsAfterCloseAnswerThatTheDaemonIsStopping) {
  ASSERT_TRUE(d_->Close());
  bool ran = false;
  auto st = d_->submit(base::Context::Background(), [&](const base::Context&) {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the daemon is stopping");
  EXPECT_FALSE(ran);
}

TEST_F(SuperviseTest, TheCommanderAnswersStatusDocumentsWithoutAHostedNetwork) {
  auto commander = NewCommander(d_);
  auto ack = commander->StatusDoc(base::Context::Background(), "{}");
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->OK);
  EXPECT_EQ(ack->Reason, "no-hosted-network");
  // Without an overlay a kick is a success that runs nothing.
  EXPECT_TRUE(commander->SyncNow(base::Context::Background(), {.Rebind = true}));
  ASSERT_TRUE(d_->Close());
  EXPECT_TRUE(commander->SyncNow(base::Context::Background(), {}));
}

TEST_F(SuperviseTest, TheFirstPassRunsAtOnceAndAChangeWaitsForTheFloor) {
  RunOverlay(15s);
  ASSERT_TRUE(AwaitPasses(1));
  // A change 10 s after the pass: the next pass comes 30 s after the pass,
  // not at the 15 s the pass chose.
  Advance(10s);
  d_->notifyChange();
  Advance(5s);  // 15 s: the pass's own choice no longer counts
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  EXPECT_EQ(Passes(), 1u);
  Advance(15s);  // 30 s
  EXPECT_TRUE(AwaitPasses(2));
  // A change a floor or more after the last pass runs one at once.
  Advance(31s);
  d_->notifyChange();
  EXPECT_TRUE(AwaitPasses(3));
}

TEST_F(SuperviseTest, PlainKicksCoalesceAndARebindKickAlwaysPasses) {
  RunOverlay(10min);
  ASSERT_TRUE(AwaitPasses(1));
  ASSERT_TRUE(d_->syncNow(base::Context::Background(), false));
  EXPECT_EQ(Passes(), 2u);
  Advance(1s);
  ASSERT_TRUE(d_->syncNow(base::Context::Background(), false));  // within 2 s: shared
  EXPECT_EQ(Passes(), 2u);
  ASSERT_TRUE(d_->syncNow(base::Context::Background(), true));  // a rebind passes
  EXPECT_EQ(Passes(), 3u);
  Advance(2s);
  ASSERT_TRUE(d_->syncNow(base::Context::Background(), false));
  EXPECT_EQ(Passes(), 4u);
  ASSERT_TRUE(d_->syncChanged(base::Context::Background()));
  EXPECT_EQ(Passes(), 5u);
}

TEST_F(SuperviseTest, ASubmissionWaitsForALongPassAndItsTimeOutCanComeFirst) {
  RunOverlay(15s);
  ASSERT_TRUE(AwaitPasses(1));
  // The next pass stops inside its membership read until released.
  auto gate = store_->PauseAt(MemoryStore::ListOf("devices"));
  Advance(15s);
  ASSERT_TRUE(gate->AwaitReached());
  std::atomic<bool> ran{false};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s, clock_);
  std::thread late([&, c = ctx] {
    auto st = d_->submit(c, [&](const base::Context&) {
      ran = true;
      return base::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  });
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  clock_.Advance(3s);
  late.join();
  gate->Release();
  EXPECT_TRUE(
      d_->submit(base::Context::Background(), [](const base::Context&) { return base::Ok(); }));
  EXPECT_FALSE(ran.load());
  cancel();
}

TEST_F(SuperviseTest, ARevokedPassStopsTheOverlayAndCommandsStillRun) {
  RunOverlay(15s);
  ASSERT_TRUE(AwaitPasses(1));
  auto b = membershiptest::StoredDevice(*store_, "dev-b");
  b.revoked = true;
  membershiptest::PutDevice(*store_, b);
  // Passes until the syncer reports the revocation (it first empties the
  // engine), then the overlay is down.
  for (int i = 0; i < 20 && !d_->overlayDown(); ++i) {
    if (clock_.AwaitBlocked(1, 200ms)) clock_.Advance(15s);
  }
  for (int i = 0; i < 2000 && d_->currentState() != "revoked"; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(d_->currentState(), "revoked");
  EXPECT_TRUE(d_->overlayDown());
  EXPECT_TRUE(
      d_->submit(base::Context::Background(), [](const base::Context&) { return base::Ok(); }));
  // Without an overlay a kick does nothing and succeeds.
  EXPECT_TRUE(d_->syncNow(base::Context::Background(), true));
}

}  // namespace
}  // namespace dovand
