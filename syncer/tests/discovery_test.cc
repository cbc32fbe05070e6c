// Discovery of this device's observed addresses (its cadence, the IPv6
// proof, "no opinion" answers, forced discoveries), the second plan it
// causes, and the upkeep of the own document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/syncer.h"
#include "syncer/tests/syncer_fixture.h"

namespace syncer {
namespace {

using namespace fixture;
using namespace membershiptest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs a Syncer one pass at a time on a hand-moved clock and checks when it asks discovery, what
// it then plans for the engine and what it writes to its own document. A test scripts the answer
// and edits the stored documents and config before calling Make, then alternates clock steps with
// passes. The evidence is the count of discovery calls, the engine's peers and the store's write
// log. Time moves only when a test moves it, so steps add up exactly and both sides of a deadline
// can be checked one second apart.
class DiscoveryTest : public SyncerTest {
 protected:
  // One pass after moving the clock on by d; whether it asked discovery.
  bool DiscoversAfter(Syncer& s, base::Duration d) {
    clock_.Advance(d);
    const int before = Discoveries();
    SyncOutcome out = s.SyncOnce(ctx_);
    // A side-write error is tolerated because a failed discovery or own-document write reports one
    // while the rest of the pass still lands.
    EXPECT_TRUE(!out.err || base::Is(out.err, ErrSideWrite)) << out.err.text();
    return Discoveries() > before;
  }
  // Handshakes carry the current clock time and age as it moves, so a test calls this again after
  // each step to keep both peers connected.
  void ConnectAll() {
    engine_->SetHandshake("dev-b", clock_.WallNow());
    engine_->SetHandshake("dev-c", clock_.WallNow());
  }
};

TEST_F(DiscoveryTest, AWaitingNetworkDiscoversAtDoublingGapsUntilTheAnswerChanges) {
  ScriptDiscovery();
  Answer({"203.0.113.1:51820"});
  Syncer& s = Make("dev-a");  // dev-b and dev-c never answer
  EXPECT_TRUE(DiscoversAfter(s, {}));
  // The gap runs from the last discovery, not the last pass: this pass at 14 s asks nothing and
  // does not restart it, so one more second makes 15.
  EXPECT_FALSE(DiscoversAfter(s, base::seconds(14)));
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(1)));  // 15 s
  EXPECT_FALSE(DiscoversAfter(s, base::seconds(29)));
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(1)));  // 30 s
  EXPECT_FALSE(DiscoversAfter(s, base::seconds(59)));
  Answer({"203.0.113.9:51820"});
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(1)));  // 60 s, and the answer moved
  // The moved answer put the gap back to its start, so 15 s is enough here where an unchanged
  // answer would have meant 120 s. The next gap is 30 s again.
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(15)));
  EXPECT_FALSE(DiscoversAfter(s, base::seconds(29)));
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(1)));
}

TEST_F(DiscoveryTest, WhileTheAuthorityIsDarkTheGapStaysWithinTwoMinutes) {
  ScriptDiscovery();
  Answer({"198.51.100.2:51820"});
  Syncer& s = Make("dev-b");  // dev-a never answers
  EXPECT_TRUE(DiscoversAfter(s, {}));
  // Doubling from 15 s reaches 120 s at the fourth gap and stays there. Each gap is checked one
  // second short and then exactly on time.
  for (base::Duration gap : {base::seconds(15), base::seconds(30), base::seconds(60),
                             base::seconds(120), base::seconds(120), base::seconds(120)}) {
    EXPECT_FALSE(DiscoversAfter(s, gap - base::seconds(1))) << gap.count();
    EXPECT_TRUE(DiscoversAfter(s, base::seconds(1))) << gap.count();
  }
}

TEST_F(DiscoveryTest, AConnectedNetworkDiscoversOncePerHeartbeatUnlessForced) {
  ScriptDiscovery();
  Answer({"203.0.113.1:51820"});
  ConnectAll();
  Syncer& s = Make("dev-a");
  EXPECT_TRUE(DiscoversAfter(s, {}));
  ConnectAll();
  EXPECT_FALSE(DiscoversAfter(s, base::minutes(2)));
  // A force makes discovery due at once. Without it the connected network would wait out the
  // heartbeat, as the pass two minutes in has just shown.
  s.ForceDiscovery();
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(1)));
  // Watched, passes may be 30 min apart without counting as a sleep.
  s.NextInterval(SyncReport{.peers = 2, .connected = 2, .all_connected = true}, {}, true);
  // Taken right after the forced discovery, since the 24 hours count from that one and not from
  // the first.
  const base::WallTime last = clock_.WallNow();
  // The loop stops one step short of the deadline: 71 steps of 20 minutes reach 23 h 40 min, and
  // the advance after it adds the last 20 minutes to land on 24 h exactly.
  while (clock_.WallNow() + base::minutes(20) < last + base::hours(24)) {
    clock_.Advance(base::minutes(20));
    ConnectAll();
    ASSERT_FALSE(DiscoversAfter(s, {})) << (clock_.WallNow() - last).count();
  }
  clock_.Advance(last + base::hours(24) - clock_.WallNow());
  ConnectAll();
  EXPECT_TRUE(DiscoversAfter(s, {}));
}

TEST_F(DiscoveryTest, AnEmptyOrFailedAnswerKeepsThePublishedAddresses) {
  // A restart with no network: every server fails or is skipped.
  ScriptDiscovery();
  Answer({});
  Syncer& s = Make("dev-a");
  SyncOutcome out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_THAT(StoredDevice(*store_, "dev-a").endpoints.observed, ElementsAre("203.0.113.1:51820"));
  EXPECT_THAT(store_->Writes(), IsEmpty());
  // The pass hands the engine its peers once. A second call would mean the empty answer had been
  // taken for a change of address.
  EXPECT_EQ(engine_->SetCalls().size(), 1u) << "no second plan on no opinion";
  // An empty answer doubles the gap: from 15 s to 30 s, then 60 s.
  EXPECT_FALSE(DiscoversAfter(s, base::seconds(29)));
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(1)));
  EXPECT_FALSE(DiscoversAfter(s, base::seconds(59)));
  EXPECT_TRUE(DiscoversAfter(s, base::seconds(1)));

  Answer({}, base::Error("stun: no server answered"));
  // The empty answers have widened the gap, and the clock has not moved since the last discovery,
  // so only a force makes this pass ask again.
  s.ForceDiscovery();
  out = s.SyncOnce(ctx_);
  // A failed discovery, unlike an empty answer, is reported, but as a side write. The published
  // address stays in both cases.
  EXPECT_TRUE(base::Is(out.err, ErrSideWrite));
  EXPECT_THAT(out.err.text(),
              HasSubstr("find the address this device is seen at: stun: no server answered"));
  EXPECT_THAT(StoredDevice(*store_, "dev-a").endpoints.observed, ElementsAre("203.0.113.1:51820"));

  // What was found once stands through later empty answers.
  Answer({"203.0.113.7:51820"});
  s.ForceDiscovery();
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  Answer({});
  s.ForceDiscovery();
  clock_.Advance(base::seconds(1));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(StoredDevice(*store_, "dev-a").endpoints.observed, ElementsAre("203.0.113.7:51820"));
}

TEST_F(DiscoveryTest, TheIPv6ProofFollowsTheAnswersAndSurvivesAForceForThirtySeconds) {
  Device b = StoredDevice(*store_, "dev-b");
  // With both families published, the endpoint chosen for dev-b shows whether this device believes
  // it has working IPv6.
  b.endpoints.observed = {"198.51.100.2:51820", "[2001:db8::2]:51820"};
  PutDevice(*store_, b);
  config_.routable = [](std::string_view) { return true; };
  ScriptDiscovery();
  Answer({"203.0.113.1:51820", "[2001:db8::1]:51820"});
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_TRUE(SyncerInspector::V6Proven(s));
  // The proof came with this pass's discovery: the second plan dials IPv6.
  EXPECT_EQ(engine_->Peers()[0].Endpoint, "[2001:db8::2]:51820");
  // The first call carries the plan made before the answer, the second the plan made with the IPv6
  // proof.
  EXPECT_EQ(engine_->SetCalls().size(), 2u);

  // The proof's age counts from the discovery that gave it. At 29 s a force keeps it without
  // renewing it, so one second later, at exactly 30 s, the next force drops it.
  clock_.Advance(base::seconds(29));
  s.ForceDiscovery();
  EXPECT_TRUE(SyncerInspector::V6Proven(s));
  clock_.Advance(base::seconds(1));
  s.ForceDiscovery();
  EXPECT_FALSE(SyncerInspector::V6Proven(s));

  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  ASSERT_TRUE(SyncerInspector::V6Proven(s));
  // A changed path drops the proof at once, however fresh: this one was made with no clock step in
  // between.
  s.PathChanged();
  EXPECT_FALSE(SyncerInspector::V6Proven(s));

  // The second spelling is an IPv4 address mapped into IPv6 form. It must count as IPv4, so
  // brackets and colons alone prove nothing.
  for (const char* v4 : {"203.0.113.1:51820", "[::ffff:203.0.113.1]:51820"}) {
    Answer({"[2001:db8::1]:51820"});
    s.ForceDiscovery();
    ASSERT_FALSE(s.SyncOnce(ctx_).err);
    ASSERT_TRUE(SyncerInspector::V6Proven(s));
    Answer({v4});
    // A minute is past the 30 s limit, so the force already drops the proof. The pass then shows
    // that an IPv4 answer does not bring it back, and the plan returns to dev-b's IPv4 address.
    clock_.Advance(base::minutes(1));
    s.ForceDiscovery();
    ASSERT_FALSE(s.SyncOnce(ctx_).err);
    EXPECT_FALSE(SyncerInspector::V6Proven(s)) << v4;
    EXPECT_EQ(engine_->Peers()[0].Endpoint, "198.51.100.2:51820") << v4;
  }
}

TEST_F(DiscoveryTest, AMovedAddressIsPublishedAndPlannedWithInTheSamePass) {
  // dev-b shares dev-a's new public address: both sit behind one NAT.
  Device b = StoredDevice(*store_, "dev-b");
  // The address on dev-a's own network, 10.1.0.x, is listed second, so picking the first LAN
  // address would fail the test.
  b.endpoints.lan = {"192.168.7.20:51820", "10.1.0.2:51820"};
  PutDevice(*store_, b);
  Device a = StoredDevice(*store_, "dev-a");
  a.endpoints.lan = {"10.1.0.1:51820"};
  PutDevice(*store_, a);
  config_.listen_endpoints = [] { return std::vector<std::string>{"10.1.0.1:51820"}; };
  ScriptDiscovery();
  // Same IP as dev-b but another port, as a NAT gives out. Sharing the IP is what makes the plan
  // choose a LAN address.
  Answer({"198.51.100.2:40001"});
  Syncer& s = Make("dev-a");
  clock_.Advance(base::seconds(5));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(engine_->Peers()[0].Endpoint, "10.1.0.2:51820");
  const Device own = StoredDevice(*store_, "dev-a");
  EXPECT_THAT(own.endpoints.observed, ElementsAre("198.51.100.2:40001"));
  EXPECT_THAT(own.endpoints.lan, ElementsAre("10.1.0.1:51820"));
  EXPECT_EQ(own.endpoints.updated_at, clock_.WallNow());
  EXPECT_EQ(own.last_seen, clock_.WallNow());
  // The membership in memory must hold the document just written and the SHA the store now has for
  // it, not the pair from before the write.
  EXPECT_EQ(membership_->Load()->self, own);
  EXPECT_EQ(membership_->Load()->self_sha, store_->Get("devices/dev-a.json")->sha);
}

TEST_F(DiscoveryTest, TheOwnDocumentIsRewrittenOnlyWhenAValueMovesOrTheHeartbeatIsDue) {
  struct Case {
    std::string name;
    std::function<void(SyncerConfig&, Device&)> set;  // the settings, the stored document
    bool written;
    // Run only for rows with written set; the other rows are judged by the write count alone.
    std::function<void(const Device&)> check;
  };
  const Case cases[] = {
      {"nothing moved", [](SyncerConfig&, Device&) {}, false, [](const Device&) {}},
      {"a client-only device drops its ports and keeper URL",
       [](SyncerConfig& c, Device& d) {
         c.client_only = true;
         // The port is configured but must still be published as 0, because client_only overrides
         // it.
         c.backend_port = 8080;
         d.keeper_url = "http://127.0.0.1:7000";
       },
       true,
       [](const Device& d) {
         EXPECT_EQ(d.backend_port, 0);
         EXPECT_EQ(d.keeper_url, "");
       }},
      {"a new backend port, front door, keeper and LAN door",
       [](SyncerConfig& c, Device&) {
         c.backend_port = 9090;
         c.front_door_port = 3737;
         c.keeper_port = 7000;
         c.keeper_url = "http://127.0.0.1:7000";
         c.lan_door_port = 4444;
       },
       true,
       [](const Device& d) {
         EXPECT_EQ(d.backend_port, 9090);
         EXPECT_EQ(d.front_door_port, 3737);
         EXPECT_EQ(d.keeper_port, 7000);
         EXPECT_EQ(d.keeper_url, "http://127.0.0.1:7000");
         EXPECT_EQ(d.lan_door_port, 4444);
         EXPECT_EQ(d.endpoints.updated_at, documents::DocTime{}) << "endpoints did not move";
       }},
      {"zero settings publish nothing new",
       [](SyncerConfig& c, Device& d) {
         c.backend_port = 0;
         // The stored front door port has no matching setting in this row, and it must neither be
         // cleared nor cause a write.
         d.front_door_port = 3737;
       },
       false, [](const Device&) {}},
      {"ingress ports are published sorted without repeats",
       [](SyncerConfig& c, Device&) {
         c.ingress_ports = {8443, 22, 22};
       },
       true, [](const Device& d) { EXPECT_THAT(d.ingress_ports, ElementsAre(22, 8443)); }},
      {"ingress ports held in another order are not rewritten",
       [](SyncerConfig& c, Device& d) {
         c.ingress_ports = {8443, 22, 22};
         // Order is ignored when comparing: {8443, 22} already holds the same ports as the wanted
         // {22, 8443}, so nothing is written.
         d.ingress_ports = {8443, 22};
       },
       false, [](const Device&) {}},
      {"a new build", [](SyncerConfig& c, Device&) { c.daemon_build = "2026.1"; }, true,
       [](const Device& d) { EXPECT_EQ(d.daemon_build, "2026.1"); }},
      {"a stale roster on the authority",
       [](SyncerConfig&, Device& d) {
         d.admitted = {{"dev-b", Key('b')}};
       },
       true,
       [](const Device& d) {
         EXPECT_EQ(d.admitted, (std::vector<documents::AdmittedDevice>{{"dev-b", Key('b')},
                                                                       {"dev-c", Key('c')}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own store and config, or writes from earlier rows would be counted. SetUp
    // comes after the new store is in place, because the next step reads dev-a's document from it.
    TearDown();
    store_ = std::make_shared<MemoryStore>();
    config_ = {};
    SetUp();
    Device own = StoredDevice(*store_, "dev-a");
    // The row's edits must come before Make and the first pass, which compares the stored document
    // with the settings.
    c.set(config_, own);
    PutDevice(*store_, own);
    Syncer& s = Make("dev-a");
    clock_.Advance(base::minutes(1));
    ASSERT_FALSE(s.SyncOnce(ctx_).err);
    ASSERT_EQ(store_->Writes().size(), c.written ? 1u : 0u);
    const Device stored = StoredDevice(*store_, "dev-a");
    if (c.written) {
      EXPECT_EQ(stored.last_seen, clock_.WallNow());
      c.check(stored);
    }
    // A second pass finds nothing moved.
    clock_.Advance(base::minutes(1));
    ASSERT_FALSE(s.SyncOnce(ctx_).err);
    // The count is a total, so it stays at 1 for a written row. A published value that did not
    // compare equal to its setting would be rewritten on every pass and show up here.
    EXPECT_EQ(store_->Writes().size(), c.written ? 1u : 0u);
  }
}

TEST_F(DiscoveryTest, TheHeartbeatRewritesOnlyLastSeenAndIngressPortsChangeLive) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  const Device before = StoredDevice(*store_, "dev-a");
  clock_.Advance(base::hours(24) - base::seconds(1));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(store_->Writes(), IsEmpty());
  clock_.Advance(base::seconds(1));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  ASSERT_EQ(store_->Writes().size(), 1u);
  Device after = StoredDevice(*store_, "dev-a");
  EXPECT_EQ(after.last_seen, clock_.WallNow());
  // With last_seen put back, the comparison covers every other field and proves the heartbeat
  // touched none of them.
  after.last_seen = before.last_seen;
  EXPECT_EQ(after, before);

  s.SetIngressPorts({22});
  clock_.Advance(base::seconds(1));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(StoredDevice(*store_, "dev-a").ingress_ports, ElementsAre(22));
  // An empty list set live clears the published ports, so here empty is a value to publish.
  s.SetIngressPorts({});
  clock_.Advance(base::seconds(1));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(StoredDevice(*store_, "dev-a").ingress_ports, IsEmpty());
}

TEST_F(DiscoveryTest, AMemberDropsARosterAndAFailedWriteIsASideWrite) {
  Device b = StoredDevice(*store_, "dev-b");
  b.admitted = {{"dev-c", Key('c')}};  // from its time as authority
  PutDevice(*store_, b);
  Syncer& s = Make("dev-b");
  // Only the first write of this document fails, which leaves the second pass free to succeed.
  store_->FailWhen(MemoryStore::PutOf("devices/dev-b.json"), base::Error("github: 502"), 1);
  SyncOutcome out = s.SyncOnce(ctx_);
  EXPECT_TRUE(base::Is(out.err, ErrSideWrite));
  EXPECT_THAT(out.err.text(), HasSubstr("github: 502"));
  // The peer is still planned although the own document could not be written.
  EXPECT_EQ(out.report.peers, 1);
  // The stored document still holds the roster, so this pass finds the same difference and writes
  // again, with no wait on the clock.
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(StoredDevice(*store_, "dev-b").admitted, IsEmpty());
}

}  // namespace
}  // namespace syncer
