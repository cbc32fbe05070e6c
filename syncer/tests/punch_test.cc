// Punching dialled peers, the fast-dial burst, relay engagement and release,
// and the re-probe of lost peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bindstack/addresses.h"
#include "syncer/syncer.h"
#include "syncer/tests/syncer_fixture.h"

namespace syncer {
namespace {

using namespace fixture;
using namespace membershiptest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Tests drive passes by hand with SyncOnce, move the manual clock themselves and then read the
// fake engine's call log and the published tiers. Run as dev-a, the authority dials both other
// devices and PeerTiers()[0] is dev-b; a fresh handshake for dev-c keeps it quiet while dev-b is
// studied.
class PunchTest : public SyncerTest {
 protected:
  int Count(const std::string& call) {
    auto calls = engine_->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  std::string EndpointOf(const std::string& id) {
    for (const engine::Peer& p : engine_->Peers()) {
      if (p.DeviceID == id) return p.Endpoint;
    }
    return "<none>";
  }
  // Steps the burst task through its pauses until it ends; the looks
  // taken. before_look runs before each look with its number.
  int RunBurst(Syncer& s, const std::function<void(int)>& before_look = {}) {
    // A look is counted only once the burst task is known to be waiting on the clock; time
    // advanced before its pause began would not release that pause. The cap of 100 keeps a burst
    // that does not end from hanging the test.
    int looks = 0;
    while (SyncerInspector::Bursting(s) && looks < 100) {
      if (!clock_.AwaitBlocked(1, std::chrono::seconds(2))) break;
      ++looks;
      if (before_look) before_look(looks);
      clock_.Advance(kDefaultFastDialPause);
    }
    // After the last Advance the task still has to wake and clear its burst, so this waits in real
    // time, at most 200 times 5 ms, or about one second. Callers can then read Bursting and the
    // tiers.
    for (int i = 0; i < 200 && SyncerInspector::Bursting(s); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return looks;
  }
  void SetRelay(bool enabled) {
    documents::Network n = StoredNetwork(*store_);
    n.relay = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
    PutNetwork(*store_, n);
  }
  // Passes on the hub until dev-b reads "cannot-punch": it keeps writing
  // its document while no handshake comes.
  void UntilCannotPunch(Syncer& s) {
    // Makes three passes, at 0, 15 and 30 s. dev-c gets a new handshake before each, which leaves
    // dev-b as the one cold peer, and dev-b's last_seen moves with the clock so that it reads as a
    // running device that cannot be reached.
    engine_->SetHandshake("dev-c", clock_.WallNow());
    ASSERT_FALSE(s.SyncOnce(ctx_).err);
    for (int i = 0; i < 2; ++i) {
      clock_.Advance(base::seconds(15));
      Device b = StoredDevice(*store_, "dev-b");
      b.last_seen = clock_.WallNow();
      PutDevice(*store_, b);
      engine_->SetHandshake("dev-c", clock_.WallNow());
      SyncOutcome out = s.SyncOnce(ctx_);
      // A side write is accepted because a test may have made EngageRelay fail, which still lets
      // the pass land. A failed ASSERT leaves only this helper, and the calling test runs on.
      ASSERT_TRUE(!out.err || base::Is(out.err, ErrSideWrite)) << out.err.text();
    }
  }
  const std::string relay_b_ = bindstack::RelayEndpointFor("dev-b").String();
};

TEST_F(PunchTest, OnlyColdOrMovedPeersArePoked) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(Count("Poke dev-b"), 1);
  EXPECT_EQ(Count("Poke dev-c"), 1);
  engine_->SetHandshake("dev-b", clock_.WallNow());
  engine_->SetHandshake("dev-c", clock_.WallNow());
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(Count("Poke dev-b"), 1);
  // A moved endpoint is poked even with a fresh handshake.
  PutDevice(*store_, Doc("dev-b", "100.83.0.2", 'b', "berlin", "198.51.100.9:51820"));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(Count("Poke dev-b"), 2);
  EXPECT_EQ(Count("Poke dev-c"), 1);
}

TEST_F(PunchTest, AnIdleOnDemandPeerIsNeitherPokedNorBurst) {
  Syncer& s = Make("dev-b");
  // The dialled authority gets a handshake first; cold, it would start a burst of its own and hide
  // whether dev-c, on demand for a member, had caused one.
  engine_->SetHandshake("dev-a", clock_.WallNow());
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(engine_->Calls(), Not(Contains("Poke dev-c")));
  EXPECT_FALSE(SyncerInspector::Bursting(s));
}

TEST_F(PunchTest, AColdPeerIsRedialledThreeTimesAndWatchedThirtyLooks) {
  Syncer& s = Make("dev-a");
  engine_->SetHandshake("dev-c", clock_.WallNow());
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  ASSERT_TRUE(SyncerInspector::Bursting(s));
  // dev-c's handshake stays fresh through the 30 s.
  EXPECT_EQ(RunBurst(s), kBurstLooks);
  EXPECT_FALSE(SyncerInspector::Bursting(s));
  EXPECT_EQ(Count("Redial dev-b"), kBurstRedials);
  EXPECT_EQ(Count("Redial dev-c"), 0);
}

TEST_F(PunchTest, AHandshakeDuringTheBurstEndsItAndPublishesTheTiers) {
  Syncer& s = Make("dev-a");
  engine_->SetHandshake("dev-c", clock_.WallNow());
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  ASSERT_EQ(s.PeerTiers()[0].tier, "unreachable");
  const int looks = RunBurst(s, [&](int look) {
    // The callback runs before the clock moves, so at look 3 two pauses have ended without a
    // handshake and two redials are made. The handshake set now is found when the third pause
    // ends, which gives three looks but no third redial.
    if (look == 3) engine_->SetHandshake("dev-b", clock_.WallNow());  // after the second
  });
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(Count("Redial dev-b"), 2);
  // No SyncOnce has run since the tier read "unreachable", so the new value can only come from the
  // burst publishing it as it ended.
  EXPECT_EQ(s.PeerTiers()[0].tier, "direct");
}

TEST_F(PunchTest, ACannotPunchPeerIsRelayedOnlyWhereTheNetworkAllowsIt) {
  Syncer& off = Make("dev-a");
  UntilCannotPunch(off);
  EXPECT_EQ(off.PeerTiers()[0].reason, "cannot-punch");
  EXPECT_THAT(engine_->Calls(), Not(Contains("EngageRelay dev-b")));
  EXPECT_EQ(off.PeerTiers()[0].relay, "off");

  // The second half needs a new world. Store and engine are replaced before SetUp because SetUp
  // writes the network into store_, and off must not be used from here on, as TearDown lets go of
  // the syncer it refers to.
  TearDown();
  store_ = std::make_shared<MemoryStore>();
  engine_ = std::make_shared<FakePeerEngine>();
  SetUp();
  SetRelay(true);
  Syncer& s = Make("dev-a");
  UntilCannotPunch(s);
  EXPECT_EQ(Count("EngageRelay dev-b"), 1);
  EXPECT_TRUE(engine_->RelayEngaged("dev-b"));
  EXPECT_EQ(s.PeerTiers()[0].relay, "engaged");
  // Engaged: the next plans dial the relay endpoint.
  clock_.Advance(base::seconds(15));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(EndpointOf("dev-b"), relay_b_);
  EXPECT_EQ(Count("EngageRelay dev-b"), 1);

  // Relaying switched off releases it and notes "off".
  SetRelay(false);
  clock_.Advance(base::seconds(15));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(Count("DisengageRelay dev-b"), 1);
  EXPECT_FALSE(engine_->RelayEngaged("dev-b"));
  EXPECT_EQ(s.PeerTiers()[0].relay, "off");
}

TEST_F(PunchTest, OnlyAHandshakeAfterTheDirectTryOnADirectEndpointReleasesTheRelay) {
  SetRelay(true);
  Syncer& s = Make("dev-a");
  UntilCannotPunch(s);
  ASSERT_TRUE(engine_->RelayEngaged("dev-b"));
  // The direct try falls due at this moment plus kRelayDirectRetry. The pass 30 s from now uses up
  // part of that, so the later Advance adds only the rest and lands exactly on the due time.
  const base::WallTime engaged = clock_.WallNow();

  // A handshake over the relay.
  clock_.Advance(base::seconds(30));
  engine_->SetHandshake("dev-b", clock_.WallNow());
  engine_->SetLive("dev-b", relay_b_);
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(s.PeerTiers()[0].tier, "relay");
  EXPECT_THAT(engine_->Calls(), Not(Contains("DisengageRelay dev-b")));

  // The direct try, a minute after engagement: the relay's handshake is
  // fresh and the endpoint points direct, but nothing came over it yet.
  clock_.Advance(engaged + kRelayDirectRetry - clock_.WallNow());
  engine_->ClearLive("dev-b");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(EndpointOf("dev-b"), "198.51.100.2:51820");
  EXPECT_THAT(engine_->Calls(), Not(Contains("DisengageRelay dev-b")));
  const base::WallTime tried = clock_.WallNow();

  // A handshake right after it, over the relay: back to the relay, engaged.
  clock_.Advance(base::seconds(1));
  engine_->SetHandshake("dev-b", clock_.WallNow());
  engine_->SetLive("dev-b", relay_b_);
  // With the 1 s before, this makes a 15 s step: the handshake is newer than the try and 14 s old
  // when the pass judges it. Being new is not enough to release the relay, since the live endpoint
  // is the relay's.
  clock_.Advance(base::seconds(14));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(EndpointOf("dev-b"), relay_b_);
  EXPECT_THAT(engine_->Calls(), Not(Contains("DisengageRelay dev-b")));

  // The next direct try gets its handshake over the direct path.
  clock_.Advance(tried + kRelayDirectRetry - clock_.WallNow());
  engine_->ClearLive("dev-b");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  ASSERT_EQ(EndpointOf("dev-b"), "198.51.100.2:51820");
  clock_.Advance(base::seconds(1));
  engine_->SetHandshake("dev-b", clock_.WallNow());
  clock_.Advance(base::seconds(14));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(EndpointOf("dev-b"), "198.51.100.2:51820") << "the try that worked stays direct";
  EXPECT_EQ(Count("DisengageRelay dev-b"), 1);
  EXPECT_FALSE(engine_->RelayEngaged("dev-b"));
  EXPECT_EQ(s.PeerTiers()[0].tier, "direct");
}

TEST_F(PunchTest, ASecondPlanInThePassKeepsTheDirectTry) {
  SetRelay(true);
  ScriptDiscovery();
  Answer({"203.0.113.1:51820"});
  Syncer& s = Make("dev-a");
  UntilCannotPunch(s);
  ASSERT_TRUE(engine_->RelayEngaged("dev-b"));
  clock_.Advance(kRelayDirectRetry);
  Answer({"203.0.113.50:51820"});  // moved: the pass plans twice
  s.ForceDiscovery();
  // The moved address makes the pass apply its peers twice, hence two more calls below. If the
  // first plan used up dev-b's direct try, the second would put the relay endpoint back before a
  // handshake could come.
  const size_t applies = engine_->SetCalls().size();
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  ASSERT_EQ(engine_->SetCalls().size(), applies + 2);
  EXPECT_EQ(EndpointOf("dev-b"), "198.51.100.2:51820");
}

TEST_F(PunchTest, AnEngagedPeerThatGoesIdleOrLeavesIsReleasedAndFailuresAreSideWrites) {
  SetRelay(true);
  engine_->FailEngageRelay(base::Error("hosted: relay refused"));
  Syncer& s = Make("dev-a");
  UntilCannotPunch(s);
  EXPECT_EQ(s.PeerTiers()[0].relay, "failing");
  EXPECT_EQ(s.PeerTiers()[0].relay_reason, "hosted: relay refused");

  // An empty error lifts the failure, and the next pass tries the refused engagement again.
  // dev-b's last_seen is renewed first so that it still reads as running.
  engine_->FailEngageRelay({});
  clock_.Advance(base::seconds(15));
  Device b = StoredDevice(*store_, "dev-b");
  b.last_seen = clock_.WallNow();
  PutDevice(*store_, b);
  SyncOutcome out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err) << out.err.text();
  ASSERT_TRUE(engine_->RelayEngaged("dev-b"));

  ASSERT_TRUE(store_->Remove("devices/dev-b.json"));
  clock_.Advance(base::seconds(15));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(Count("DisengageRelay dev-b"), 1);
  EXPECT_FALSE(engine_->RelayEngaged("dev-b"));
}

TEST_F(PunchTest, AFailedEngagementIsASideWrite) {
  SetRelay(true);
  engine_->FailEngageRelay(base::Error("hosted: relay refused"));
  Syncer& s = Make("dev-a");
  engine_->SetHandshake("dev-c", clock_.WallNow());
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  SyncOutcome out;
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(base::seconds(15));
    Device b = StoredDevice(*store_, "dev-b");
    b.last_seen = clock_.WallNow();
    PutDevice(*store_, b);
    engine_->SetHandshake("dev-c", clock_.WallNow());
    out = s.SyncOnce(ctx_);
  }
  EXPECT_TRUE(base::Is(out.err, ErrSideWrite));
  EXPECT_THAT(out.err.text(),
              HasSubstr("relay dev-b through the control plane: hosted: relay refused"));
  EXPECT_EQ(out.report.peers, 2);
}

TEST_F(PunchTest, ALostPeerIsProbedAgain) {
  Syncer& s = Make("dev-a");
  engine_->SetHandshake("dev-b", clock_.WallNow());
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(Count("RebindPeer dev-b"), 0);
  // 181 s is just past the 180 s up to which a handshake counts as connected, so dev-b, which had
  // one, is now lost.
  clock_.Advance(base::seconds(181));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(Count("RebindPeer dev-b"), 1);
  EXPECT_EQ(Count("RebindPeer dev-c"), 0) << "never connected: not lost";
}

}  // namespace
}  // namespace syncer
