// On-demand leases: what a demand changes, the lane clock that drops ended
// leases and knocks again, and leases held by peers still in use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/syncer.h"
#include "syncer/tests/syncer_fixture.h"

namespace syncer {
namespace {

using namespace fixture;
using namespace membershiptest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class LeasesTest : public SyncerTest {
 protected:
  // A member whose first pass has run: dev-a dialled, dev-c on demand.
  Syncer& Member() {
    ScriptKnocks();
    Syncer& s = Make("dev-b");
    EXPECT_FALSE(s.SyncOnce(ctx_).err);
    return s;
  }
  std::string EndpointOf(const std::string& id) {
    for (const engine::Peer& p : engine_->Peers()) {
      if (p.DeviceID == id) return p.Endpoint;
    }
    return "<none>";
  }
  int Count(const std::string& call) {
    auto calls = engine_->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

TEST_F(LeasesTest, ADemandLeasesAnOnDemandPeerOnceAndOnlyExtendsTheLease) {
  Syncer& s = Member();
  ASSERT_EQ(EndpointOf("dev-c"), "");
  const size_t applies = engine_->SetCalls().size();

  s.Demand("dev-a");  // the authority is dialled already
  s.Demand("dev-z");  // no such peer
  EXPECT_EQ(engine_->SetCalls().size(), applies);
  EXPECT_EQ(SyncerInspector::Leases(s), 0u);

  s.Demand("dev-c");
  EXPECT_EQ(EndpointOf("dev-c"), "198.51.100.3:51820");
  EXPECT_TRUE(engine_->Peers()[1].OnDemand);
  EXPECT_EQ(Count("Poke dev-c"), 1);
  EXPECT_THAT(Knocked(1), ElementsAre("dev-c"));
  EXPECT_EQ(s.PeerTiers()[1].lease_until, clock_.WallNow() + kLeaseLength);
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "the lane clock";

  clock_.Advance(base::seconds(30));
  s.Demand("dev-c");
  EXPECT_EQ(engine_->SetCalls().size(), applies + 1);
  EXPECT_EQ(Count("Poke dev-c"), 1);
  // A pass keeps the leased peer dialled.
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(EndpointOf("dev-c"), "198.51.100.3:51820");
  EXPECT_EQ(Knocked(1).size(), 1u);

  // The lease now ends 10 min after the second demand, not the first:
  // the lane clock, a minute apart since the first, drops it at 11 min.
  clock_.Advance(base::minutes(10) - base::seconds(30));
  EXPECT_EQ(SyncerInspector::Leases(s), 1u);
  clock_.Advance(base::seconds(60));
  EXPECT_EQ(SyncerInspector::Leases(s), 0u);
  EXPECT_EQ(EndpointOf("dev-c"), "");
}

TEST_F(LeasesTest, ADemandForADeviceMissingFromTheMembershipChangesNothing) {
  Syncer& s = Member();
  Snapshot without_c{.network = StoredNetwork(*store_),
                     .devices = {StoredDevice(*store_, "dev-a"), StoredDevice(*store_, "dev-b")}};
  s.SeedMembership(without_c);
  const size_t applies = engine_->SetCalls().size();
  s.Demand("dev-c");
  EXPECT_EQ(engine_->SetCalls().size(), applies);
  EXPECT_EQ(SyncerInspector::Leases(s), 0u);
}

TEST_F(LeasesTest, TheLaneClockKnocksEveryFourMinutesAndDropsTheEndedLease) {
  Syncer& s = Member();
  s.Demand("dev-c");
  ASSERT_THAT(Knocked(1), ElementsAre("dev-c"));
  for (int minute = 1; minute <= 9; ++minute) {
    clock_.Advance(kLaneClockPeriod);
    const size_t want = 1 + minute / 4;  // at 4 and 8 min
    EXPECT_EQ(Knocked(want).size(), want) << minute;
  }
  EXPECT_EQ(EndpointOf("dev-c"), "198.51.100.3:51820");
  const size_t applies = engine_->SetCalls().size();
  clock_.Advance(kLaneClockPeriod);  // 10 min: the lease ended
  EXPECT_EQ(EndpointOf("dev-c"), "");
  EXPECT_EQ(engine_->SetCalls().size(), applies + 1);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "no lease, no lane clock";
  EXPECT_EQ(s.PeerTiers()[1].tier, "idle");
}

TEST_F(LeasesTest, APeerInUseKeepsItsLeaseAndAFailingKnockIsOnlyLogged) {
  knock_err_ = base::Error("front door: 502");
  Syncer& s = Member();
  s.Demand("dev-c");
  engine_->SetInUse("dev-c", true);
  clock_.Advance(base::minutes(10));
  EXPECT_EQ(SyncerInspector::Leases(s), 1u);
  EXPECT_EQ(EndpointOf("dev-c"), "198.51.100.3:51820");
  engine_->SetInUse("dev-c", false);
  clock_.Advance(base::minutes(9));
  EXPECT_EQ(SyncerInspector::Leases(s), 1u);
  clock_.Advance(base::minutes(1));
  EXPECT_EQ(SyncerInspector::Leases(s), 0u);
  Knocked(1);
  s.Close();  // joins the knock tasks
  EXPECT_THAT(Logs(), Contains("knock for dev-c through the authority: front door: 502"));
}

TEST_F(LeasesTest, AFailingApplyOnDemandIsLogged) {
  Syncer& s = Member();
  engine_->FailSetPeers(base::Error("engine: closed"));
  s.Demand("dev-c");
  EXPECT_THAT(Logs(), Contains("demand dev-c: engine: closed"));
  EXPECT_THAT(engine_->Calls(), Not(Contains("Poke dev-c")));
  EXPECT_THAT(Knocked(0), IsEmpty());
}

}  // namespace
}  // namespace syncer
