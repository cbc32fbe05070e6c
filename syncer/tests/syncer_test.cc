// The sync pass: what it applies and reports, its failures and side
// writes, the cache fallback, the authority bookkeeping, sleep detection,
// the timing log and the tiers it records.
#include "syncer/syncer.h"
#include "syncer/tests/syncer_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "testing/fake_peer_engine.h"
#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace syncer {

using documents::Device;
using documents::ErrMalformedDevice;
using membership::ErrNotEnrolled;
using membership::ErrRevoked;
using membership::kCacheFileName;
using membership::LoadSnapshot;
using membership::Membership;
using membership::SaveSnapshot;
using membership::SharedMembership;
using membership::Snapshot;
using storetest::MemoryStore;

namespace {

using namespace fixture;
using namespace membershiptest;
using namespace syncer::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(SyncReportTest, ReportArithmetic) {
  const base::WallTime now = kStart;
  const std::vector<engine::Peer> applied = {
      {.DeviceID = "dev-a", .Endpoint = "203.0.113.1:51820"},
      {.DeviceID = "dev-c", .OnDemand = true},                                // idle
      {.DeviceID = "dev-d", .Endpoint = "198.51.100.4:1", .OnDemand = true},  // leased
  };
  // dev-a sits exactly on the 180 s limit and counts as connected; dev-d is one second past it and
  // does not. dev-d is on demand but holds an endpoint, so it is among the peers, while dev-c
  // without one is idle: 1 idle, 2 peers, 1 connected.
  std::vector<engine::PeerState> states = {
      {.DeviceID = "dev-a", .LastHandshake = now - base::seconds(180)},
      {.DeviceID = "dev-c"},
      {.DeviceID = "dev-d", .LastHandshake = now - base::seconds(181)},
  };
  EXPECT_EQ(ReportOn(applied, states, 1, now),
            (SyncReport{.idle = 1, .peers = 2, .connected = 1, .skipped = 1}));
  states[2].LastHandshake = now;
  EXPECT_EQ(ReportOn(applied, states, 0, now),
            (SyncReport{.idle = 1, .peers = 2, .connected = 2, .all_connected = true}));
  // An idle peer with a recent handshake still counts as connected.
  states[1].LastHandshake = now;
  // Three connected against two peers: the idle dev-c adds to connected but not to peers.
  // all_connected is then false, so it must not be read as "connected is at least peers".
  EXPECT_EQ(ReportOn(applied, states, 0, now),
            (SyncReport{.idle = 1, .peers = 2, .connected = 3, .all_connected = false}));
}

TEST(SyncReportTest, AuthorityDark) {
  const base::WallTime now = kStart;
  const std::vector<engine::Peer> dialled = {{.DeviceID = "dev-a"}};
  const std::vector<engine::Peer> on_demand = {{.DeviceID = "dev-a", .OnDemand = true}};
  auto state = [&](base::Duration age) {
    return std::vector<engine::PeerState>{{.DeviceID = "dev-a", .LastHandshake = now - age}};
  };
  const std::vector<engine::PeerState> never = {{.DeviceID = "dev-a"}};
  struct Case {
    std::string name;
    std::string authority, self;
    std::vector<engine::Peer> applied;
    std::vector<engine::PeerState> states;
    bool dark;
  };
  // Dark needs an authority other than this device, applied as a dialled peer, and no handshake
  // within 180 s; a missing state and a state without a handshake count alike. The last two rows
  // fix the limit: 180 s is not yet dark, 1 ns more is.
  const Case cases[] = {
      {"no authority", "", "dev-b", dialled, {}, false},
      {"this device is the authority", "dev-a", "dev-a", dialled, {}, false},
      {"no authority peer", "dev-a", "dev-b", {}, {}, false},
      {"authority not dialled", "dev-a", "dev-b", on_demand, {}, false},
      {"no state", "dev-a", "dev-b", dialled, {}, true},
      {"never a handshake", "dev-a", "dev-b", dialled, never, true},
      {"180 s old", "dev-a", "dev-b", dialled, state(base::seconds(180)), false},
      {"older", "dev-a", "dev-b", dialled, state(base::seconds(180) + base::nanoseconds(1)), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthorityDark(c.authority, c.self, c.applied, c.states, now), c.dark) << c.name;
  }
}

TEST_F(SyncerTest, TheHubAppliesEveryDeviceAndReports) {
  Syncer& s = Make("dev-a");
  SyncOutcome first = s.SyncOnce(ctx_);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c"));
  EXPECT_EQ(engine_->Peers()[0].Endpoint, "198.51.100.2:51820");
  EXPECT_EQ(first.report, (SyncReport{.peers = 2}));
  EXPECT_THAT(on_peers_, ElementsAre(ElementsAre("dev-b", "dev-c")));
  EXPECT_EQ(admitter_->names_.at("dev-b"), "berlin");
  EXPECT_THAT(admitter_->receipts_,
              ElementsAre(std::pair<const std::string, std::string>("dev-c", "receipt-c")));

  // The snapshot cache and the daemon's view hold what was read.
  auto cached = LoadSnapshot(dir_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->devices.size(), 3u);
  EXPECT_EQ(cached->fetched_at, kStart);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], *cached);

  engine_->SetHandshake("dev-b", clock_.WallNow());
  engine_->SetHandshake("dev-c", clock_.WallNow());
  admitter_->pending_ = 1;
  SyncOutcome second = s.SyncOnce(ctx_);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.report,
            (SyncReport{.peers = 2, .connected = 2, .all_connected = true, .pending = 1}));
}

TEST_F(SyncerTest, AMemberDialsItsAuthorityAndHoldsTheRosterOnDemand) {
  Syncer& s = Make("dev-b");
  SyncOutcome out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err) << out.err.text();
  auto peers = engine_->Peers();
  ASSERT_THAT(IDs(peers), ElementsAre("dev-a", "dev-c"));
  EXPECT_EQ(peers[0].Endpoint, "203.0.113.1:51820");
  EXPECT_TRUE(peers[1].OnDemand);
  EXPECT_EQ(peers[1].Endpoint, "");
  // dev-c is held without an endpoint and counts as idle, which leaves dev-a as the one peer.
  // authority_dark is set because dev-a is dialled and has no handshake; the next pass clears it,
  // and all_connected then holds without dev-c.
  EXPECT_EQ(out.report, (SyncReport{.idle = 1, .peers = 1, .authority_dark = true}));

  engine_->SetHandshake("dev-a", clock_.WallNow());
  out = s.SyncOnce(ctx_);
  EXPECT_EQ(out.report, (SyncReport{.idle = 1, .peers = 1, .connected = 1, .all_connected = true}));
}

TEST_F(SyncerTest, AMissingOrUnreadableOwnDocumentEndsThePass) {
  Syncer& s = Make("dev-b");
  ASSERT_TRUE(store_->Remove("devices/dev-b.json"));
  // A missing document and a malformed one must give errors that can be told apart. Only the
  // missing one matches ErrNotEnrolled; if the malformed one did too, a damaged file would read as
  // a call to enroll again. The engine is not given a list when the document is gone.
  SyncOutcome gone = s.SyncOnce(ctx_);
  EXPECT_TRUE(base::Is(gone.err, ErrNotEnrolled));
  EXPECT_EQ(gone.err.text(),
            "sync: this device has no file in the network: devices/dev-b.json is not there any "
            "more, so it has to enroll again");
  EXPECT_EQ(gone.report, SyncReport{});
  EXPECT_THAT(engine_->SetCalls(), IsEmpty());

  store_->Put("devices/dev-b.json", "{not json");
  SyncOutcome unreadable = s.SyncOnce(ctx_);
  EXPECT_FALSE(base::Is(unreadable.err, ErrNotEnrolled));
  EXPECT_TRUE(base::Is(unreadable.err, ErrMalformedDevice));
  EXPECT_THAT(unreadable.err.text(),
              StartsWith("sync: this device's own file, devices/dev-b.json, is in the network "
                         "but cannot be read: parse device file: "));
}

TEST_F(SyncerTest, ARevokedDeviceLeavesTheOverlayEvenWhenAdmissionFails) {
  Syncer& s = Make("dev-b");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  ASSERT_EQ(engine_->Peers().size(), 2u);

  Device self = StoredDevice(*store_, "dev-b");
  self.revoked = true;
  PutDevice(*store_, self);
  // Admission fails from here on, yet the pass still has to empty the engine: taking a revoked
  // device off must not depend on the admitter's decision, or an unreadable vault would keep it on
  // the overlay.
  admitter_->err_ = base::Error("admissions: the vault cannot be read");
  SyncOutcome out = s.SyncOnce(ctx_);
  EXPECT_TRUE(out.err.SameAs(ErrRevoked));
  EXPECT_EQ(out.report, SyncReport{});
  EXPECT_THAT(engine_->Peers(), IsEmpty());
  EXPECT_THAT(on_peers_.back(), IsEmpty());

  // When the engine refuses the empty list, the error is the engine's and does not match
  // ErrRevoked, so a caller is not told that the device has left while it may still hold peers.
  engine_->FailSetPeers(base::Error("engine: closed"));
  SyncOutcome stuck = s.SyncOnce(ctx_);
  EXPECT_EQ(stuck.err.text(), "sync: take this device off the overlay: engine: closed");
  EXPECT_FALSE(base::Is(stuck.err, ErrRevoked));
}

TEST_F(SyncerTest, FailedAppliesAndStateReadsEndThePassWithAZeroReport) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  const size_t applies = engine_->SetCalls().size();

  admitter_->err_ = base::Error("admissions: the vault cannot be read");
  // dev-d gives the pass a changed list to apply. The admitter's failure ends the pass before the
  // engine is called, so the call count and the two old peers stay as they were.
  PutDevice(*store_, Doc("dev-d", "100.83.0.4", 'd', "rome", "198.51.100.4:51820"));
  SyncOutcome refused = s.SyncOnce(ctx_);
  EXPECT_EQ(refused.err.text(),
            "sync: configure the overlay: admission: admissions: the vault cannot be read");
  EXPECT_EQ(refused.report, SyncReport{});
  EXPECT_EQ(engine_->SetCalls().size(), applies);  // the engine keeps its peers
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c"));

  admitter_->err_ = {};
  // The connected counts rest on the peer states, so a failed state read gives a zero report and
  // an error even though admission has passed.
  engine_->FailPeerStates(base::Error("engine: closed"));
  SyncOutcome blind = s.SyncOnce(ctx_);
  EXPECT_EQ(blind.err.text(), "sync: read the overlay's state: engine: closed");
  EXPECT_EQ(blind.report, SyncReport{});
}

TEST_F(SyncerTest, ASnapshotThatCannotBeSavedIsASideWrite) {
  // A regular file stands where the syncer expects its directory, so saving the snapshot under it
  // fails while reading the store and configuring the engine go on as usual.
  const std::filesystem::path not_a_dir = dir_ / "file";
  std::ofstream(not_a_dir) << "x";
  Syncer& s = Make("dev-a", "", not_a_dir);
  SyncOutcome out = s.SyncOnce(ctx_);
  EXPECT_TRUE(base::Is(out.err, ErrSideWrite));
  EXPECT_THAT(out.err.text(), StartsWith("sync: the sync landed but a write beside it did not: "));
  EXPECT_EQ(out.report, (SyncReport{.peers = 2}));
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c"));
  // A landed pass whose side write failed backs off like a failure.
  EXPECT_EQ(s.NextInterval(out.report, out.err, false), base::seconds(15));
}

TEST_F(SyncerTest, AStaleAuthorityRoleIsRewrittenAsMember) {
  Device b = StoredDevice(*store_, "dev-b");
  b.role = "authority";  // from before the network named dev-a
  PutDevice(*store_, b);
  Syncer& s = Make("dev-b");
  // Held across the pass: the role change has to make a new Membership and must not write into the
  // one that readers already share.
  const std::shared_ptr<const Membership> before = membership_->Load();

  SyncOutcome out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(StoredDevice(*store_, "dev-b").role, "member");
  const auto after = membership_->Load();
  EXPECT_EQ(after->self.role, "member");
  EXPECT_EQ(after->self_sha, store_->Get("devices/dev-b.json")->sha);
  EXPECT_EQ(before->self.role, "authority");  // a reader's copy stays whole
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-a", "dev-c"));

  // A demotion that cannot be written is a side write; the pass lands.
  membership_->Update([](Membership& m) { m.self.role = "authority"; });
  // Only memory says "authority" now, since the stored role is already "member". The failure is
  // limited to writes of dev-b's document, so the reads and the apply succeed and just the
  // demotion fails; the one peer reported is dev-a, with dev-c idle.
  store_->FailWhen(MemoryStore::PutOf("devices/dev-b.json"), base::Error("github: 502"));
  SyncOutcome failed = s.SyncOnce(ctx_);
  EXPECT_TRUE(base::Is(failed.err, ErrSideWrite));
  EXPECT_THAT(failed.err.text(), HasSubstr("give up the authority role: github: 502"));
  EXPECT_EQ(failed.report.peers, 1);
}

TEST_F(SyncerTest, TheAuthorityTakesItsRoleBackInMemory) {
  // The stored role is "authority" and only the membership in memory says "member". The pass mends
  // the memory and has nothing to change in the store, so no write may appear.
  Syncer& s = Make("dev-a", "member");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(membership_->Load()->self.role, "authority");
  EXPECT_THAT(store_->Writes(), IsEmpty());
}

TEST_F(SyncerTest, TheCacheFallback) {
  struct Case {
    std::string name;
    // Changes the cache the pass falls back to; false: remove it.
    std::function<bool(Snapshot&)> cache;
    bool reconfigured;
    std::string also;  // text joined to the read error
  };
  // A cache is applied only when it is newer than the last read, holds this device unrevoked and
  // gives other peers than those already applied. The rows after the first take these conditions
  // away in turn, and the last one removes the file.
  const Case cases[] = {
      {"a newer cache reconfigures",
       [](Snapshot& c) {
         // One second is enough: the cache saved by the first pass carries the time of that pass's
         // read, so a later time counts as newer.
         c.fetched_at += base::seconds(1);
         c.devices.push_back(Doc("dev-d", "100.83.0.4", 'd', "rome", "198.51.100.4:51820"));
         return true;
       },
       true, ""},
      {"an older cache changes nothing",
       [](Snapshot& c) {
         c.fetched_at -= base::seconds(1);
         c.devices.push_back(Doc("dev-d", "100.83.0.4", 'd', "rome", "198.51.100.4:51820"));
         return true;
       },
       false, ""},
      {"a cache without this device changes nothing",
       [](Snapshot& c) {
         c.fetched_at += base::seconds(1);
         std::erase_if(c.devices, [](const Device& d) { return d.device_id == "dev-a"; });
         return true;
       },
       false, ""},
      {"a cache that marks this device revoked changes nothing",
       [](Snapshot& c) {
         c.fetched_at += base::seconds(1);
         c.devices.push_back(Doc("dev-d", "100.83.0.4", 'd', "rome", "198.51.100.4:51820"));
         c.devices[0].revoked = true;
         return true;
       },
       false, ""},
      {"the same peers change nothing",
       [](Snapshot& c) {
         c.fetched_at += base::seconds(1);
         return true;
       },
       false, ""},
      {"no cache changes nothing", [](Snapshot&) { return false; }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second case on, the old store fails whatever is asked of it, so a new one has to be
    // in place before SetUp writes the documents. The clock is not wound back between cases; the
    // cache times are shifted from each case's own first pass and do not depend on it.
    TearDown();
    store_ = std::make_shared<MemoryStore>();
    engine_ = std::make_shared<FakePeerEngine>();
    SetUp();
    Syncer& s = Make("dev-a");
    ASSERT_FALSE(s.SyncOnce(ctx_).err);
    const size_t applies = engine_->SetCalls().size();

    Snapshot cache = LoadSnapshot(dir_).value();
    if (c.cache(cache)) {
      ASSERT_TRUE(SaveSnapshot(dir_, cache));
    } else {
      std::filesystem::remove(dir_ / kCacheFileName);
    }
    store_->FailWhen([](const MemoryStore::Call&) { return true; }, base::Error("github: 502"));
    clock_.Advance(base::seconds(30));
    SyncOutcome out = s.SyncOnce(ctx_);
    EXPECT_THAT(out.err.text(), StartsWith("sync: read the membership: "));
    EXPECT_THAT(out.err.text(), HasSubstr("github: 502"));
    EXPECT_EQ(out.report, SyncReport{});
    // The read error and the zero report are the same whether or not the cache was applied, so the
    // number of peer lists given to the engine is what tells the cases apart.
    EXPECT_EQ(engine_->SetCalls().size(), applies + (c.reconfigured ? 1 : 0));
    if (c.reconfigured) {
      EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c", "dev-d"));
      // Applied from a cache fetched after the last read: a second failing
      // pass finds the same peers and leaves them.
      EXPECT_FALSE(s.SyncOnce(ctx_).err.text().empty());
      EXPECT_EQ(engine_->SetCalls().size(), applies + 1);
    }
  }
}

TEST_F(SyncerTest, ADamagedCacheJoinsItsFailureToTheReadError) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  // A damaged cache must not hide why the pass fell back to it: the read error comes first and the
  // cache's own failure follows after a line break.
  std::ofstream(dir_ / kCacheFileName) << "{garbage";
  store_->FailWhen([](const MemoryStore::Call&) { return true; }, base::Error("github: 502"));
  SyncOutcome out = s.SyncOnce(ctx_);
  EXPECT_THAT(out.err.text(), StartsWith("sync: read the membership: "));
  EXPECT_THAT(out.err.text(), HasSubstr("\nfall back to the cached membership: "));
}

TEST_F(SyncerTest, SeedingFromTheCacheBringsTheOverlayUpBeforeThePoll) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  const Snapshot cache = LoadSnapshot(dir_).value();
  // The first syncer served to write a real cache and is closed before Make replaces it. The new
  // engine starts without peers, so the ones found below can only come from the seeding.
  syncer_->Close();
  engine_ = std::make_shared<FakePeerEngine>();

  Syncer& fresh = Make("dev-a");
  fresh.SeedMembership(cache);
  PeerPlan plan = SnapshotPeers(cache, "dev-a", {}, false, {});
  ASSERT_TRUE(fresh.Configure(plan.peers, DeviceNames(cache.devices), DeviceReceipts(cache.devices),
                              cache.fetched_at));
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c"));
  // The store is down at the first poll: the cache is what was seeded.
  store_->FailWhen([](const MemoryStore::Call&) { return true; }, base::Error("github: 502"));
  // The cache on disk has the same fetch time as the one given to Configure, so it is not newer
  // and the failing pass does not apply it again: one list in all.
  EXPECT_TRUE(fresh.SyncOnce(ctx_).err);
  EXPECT_EQ(engine_->SetCalls().size(), 1u);
}

TEST_F(SyncerTest, ALongSilenceBetweenPassesForcesADiscovery) {
  config_.discover_observed = [](const base::Context&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"203.0.113.1:51820"});
  };
  Syncer& s = Make("dev-a");
  // A connected network discovers only once a day, unless forced.
  auto pass = [&] {
    // Handshakes renewed before each pass keep the network connected, so a discovery seen here is
    // due to the silence and not to a missing peer.
    engine_->SetHandshake("dev-b", clock_.WallNow());
    engine_->SetHandshake("dev-c", clock_.WallNow());
    return s.SyncOnce(ctx_);
  };
  ASSERT_FALSE(pass().err);
  const base::WallTime first = clock_.WallNow();
  EXPECT_EQ(SyncerInspector::LastDiscovery(s), first);

  // The widest cadence unwatched is the idle interval: 120 s, plus 60 s.
  clock_.Advance(base::seconds(180));
  ASSERT_FALSE(pass().err);
  EXPECT_EQ(SyncerInspector::LastDiscovery(s), first);
  clock_.Advance(base::seconds(180) + base::nanoseconds(1));
  // The silence is measured from the pass before, not from the last discovery. The first gap of
  // exactly 180 s forced nothing; this one is 1 ns longer and does, although the last discovery is
  // by now more than 360 s old.
  SyncOutcome woke = pass();
  EXPECT_EQ(SyncerInspector::LastDiscovery(s), clock_.WallNow());

  // While watched, the widest cadence is the watched interval.
  const base::WallTime before = clock_.WallNow();
  // Called for its effect, not its result: it tells the syncer that it is being watched, which
  // widens the silence allowed. Both passes below rest on this one call; a gap of 31 minutes is
  // within the limit and 1 ns more is past it.
  s.NextInterval(woke.report, woke.err, true);
  clock_.Advance(base::minutes(31));
  ASSERT_FALSE(pass().err);
  EXPECT_EQ(SyncerInspector::LastDiscovery(s), before);
  clock_.Advance(base::minutes(31) + base::nanoseconds(1));
  ASSERT_FALSE(pass().err);
  EXPECT_EQ(SyncerInspector::LastDiscovery(s), clock_.WallNow());
}

TEST_F(SyncerTest, ASlowPassLogsWhereTheTimeWent) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(LogsStartingWith("poll: "), IsEmpty());

  store_->SetHook([this](const MemoryStore::Call& call) {
    // Moving the clock inside the read of network.json makes that read 6250 ms long by the
    // syncer's reckoning. No other step moves the manual clock, so the remaining parts come out as
    // exactly 0 ms. The empty error lets the read go on.
    if (call.op == MemoryStore::Op::kGetFile && call.path == "network.json") {
      clock_.Advance(base::milliseconds(6250));
    }
    return base::Error();
  });
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(LogsStartingWith("poll: "),
              ElementsAre("poll: held the poll lock 6250 ms (membership read 6250 ms, discovery "
                          "0 ms, own file 0 ms, the rest 0 ms)"));
}

TEST_F(SyncerTest, EndpointMovesAreLogged) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  PutDevice(*store_, Doc("dev-b", "100.83.0.2", 'b', "berlin", "198.51.100.9:51820"));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  // The first dial of a peer is not logged, only the change from one endpoint to another, hence a
  // single line after two passes.
  EXPECT_THAT(LogsStartingWith("sync: "),
              ElementsAre("sync: dial dev-b on 198.51.100.2:51820 -> 198.51.100.9:51820 (self "
                          "observed []; heard on this network: no)"));
}

TEST_F(SyncerTest, PassesRecordTiersAndLinkMemory) {
  Syncer& s = Make("dev-a");
  engine_->SetHandshake("dev-b", clock_.WallNow());
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  auto tiers = s.PeerTiers();
  ASSERT_EQ(tiers.size(), 2u);
  EXPECT_EQ(tiers[0].tier, "direct");
  EXPECT_EQ(tiers[1].tier, "unreachable");
  EXPECT_EQ(tiers[1].reason, "connecting");
  EXPECT_FALSE(s.LostPeer());  // dev-c never had a handshake
  EXPECT_TRUE(std::filesystem::exists(dir_ / kPeerLinksFileName));

  clock_.Advance(base::seconds(181));
  SyncOutcome out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err);
  EXPECT_THAT(LogsStartingWith("path: "),
              ElementsAre("path: berlin (dev-b) direct -> unreachable (connecting)"));
  tiers = s.PeerTiers();
  // down_since is the time of the pass that noticed the loss, 181 s in, not the moment the 180 s
  // ran out, while last_connected stays at the handshake. dev-b once had a connection and so
  // counts as lost, unlike dev-c.
  EXPECT_EQ(tiers[0].down_since, clock_.WallNow());
  EXPECT_EQ(tiers[0].last_connected, kStart);
  EXPECT_TRUE(s.LostPeer());
  // A lost peer keeps the waiting gaps going under a healthy watch.
  EXPECT_EQ(s.NextInterval(out.report, out.err, true), base::seconds(15));

  // A handshake that lands between passes is published at once.
  engine_->SetHandshake("dev-b", clock_.WallNow());
  SyncerInspector::PublishLanded(s, clock_.WallNow());
  EXPECT_EQ(s.PeerTiers()[0].tier, "direct");
  EXPECT_THAT(LogsStartingWith("path: "),
              ElementsAre("path: berlin (dev-b) direct -> unreachable (connecting)",
                          "path: berlin (dev-b) unreachable -> direct"));
}

TEST_F(SyncerTest, AfterCloseASecondCloseReturnsAndPassesAreRefused) {
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  // Counted before Close so that a refusal can be told from work done: a closed syncer must return
  // its error before it touches the store or the engine.
  const size_t applies = engine_->SetCalls().size();
  const size_t store_calls = store_->CallCount();
  const std::vector<engine::Peer> applied = engine_->Peers();

  s.Close();
  s.Close();  // returns at once, with nothing left to join

  SyncOutcome after = s.SyncOnce(ctx_);
  EXPECT_TRUE(base::Is(after.err, ErrSyncerClosed));
  EXPECT_EQ(after.err.text(), "sync: the syncer is closed");
  EXPECT_EQ(after.report, SyncReport{});
  auto configured = s.Configure(applied, {}, {}, clock_.WallNow());
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().text(), "configure the overlay: the syncer is closed");
  // Neither the store nor the engine heard of either.
  EXPECT_EQ(store_->CallCount(), store_calls);
  EXPECT_EQ(engine_->SetCalls().size(), applies);
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c"));
}

TEST_F(SyncerTest, OneClashingDocumentLeavesTheRestOfTheNetworkApplied) {
  engine_->CheckPeerLists("100.83.0.1");
  // dev-d enrolled after dev-b on dev-b's address and has not moved yet.
  Device newcomer = Doc("dev-d", "100.83.0.2", 'd', "rome", "198.51.100.4:51820");
  newcomer.added_at = kStart;
  PutDevice(*store_, newcomer);
  Syncer& s = Make("dev-a");
  SyncOutcome out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c"));
  // The clash costs the network one device and not the whole list: dev-b keeps the address, dev-d
  // is left out and counted under skipped, and the pass still lands without an error.
  EXPECT_EQ(out.report, (SyncReport{.peers = 2, .skipped = 1}));
  EXPECT_THAT(LogsStartingWith("sync: leave out "),
              ElementsAre("sync: leave out dev-d: overlay_ip 100.83.0.2 is held by dev-b, which "
                          "stays"));

  // The same clash is not logged again; once dev-d moves it is a peer.
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_EQ(LogsStartingWith("sync: leave out ").size(), 1u);
  newcomer.overlay_ip = "100.83.0.4";
  PutDevice(*store_, newcomer);
  out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c", "dev-d"));
  EXPECT_EQ(out.report.skipped, 0);
}

TEST_F(SyncerTest, AMemberLeavesOutARosterDeviceOnItsOwnAddress) {
  engine_->CheckPeerLists("100.83.0.2");
  // dev-c is put on dev-b's own address. This device keeps it and the roster entry gives way, so
  // dev-a is left as the one peer and dev-c counts as skipped, where it would otherwise have been
  // held on demand.
  PutDevice(*store_, Doc("dev-c", "100.83.0.2", 'c', "oslo", "198.51.100.3:51820"));
  Syncer& s = Make("dev-b");
  SyncOutcome out = s.SyncOnce(ctx_);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-a"));
  EXPECT_EQ(out.report.skipped, 1);
  EXPECT_THAT(LogsStartingWith("sync: leave out "),
              ElementsAre("sync: leave out dev-c: overlay_ip 100.83.0.2 is this device's own"));
}

}  // namespace
}  // namespace syncer
