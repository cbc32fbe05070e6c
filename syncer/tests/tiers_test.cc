// Path tiers: the classification and its boundaries, silence runs, the
// move log and the status sentence.
#include "syncer/tiers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bindstack/addresses.h"
#include "testing/membership_fixtures.h"

namespace syncer {

using documents::Device;

namespace {

using namespace membershiptest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ages in these tests are counted back from this fixed instant, so the boundary cases are exact
// and do not depend on the real clock.
const base::WallTime kNow = At("2026-01-01T12:00:00Z");

engine::PeerState State(std::string id, std::string endpoint, base::WallTime handshake) {
  return engine::PeerState{
      .DeviceID = std::move(id), .Endpoint = std::move(endpoint), .LastHandshake = handshake};
}

Device Doc(std::string id, std::string name, base::WallTime last_seen) {
  Device d = DeviceOf(std::move(id), "100.83.0.2");
  d.name = std::move(name);
  d.last_seen = last_seen;
  return d;
}

// Classifies a single state and takes its record, which exists because TiersFrom returns one per
// state. The empty active, lease and on-demand arguments mean the idle branch cannot be reached
// from here, and the updated silence runs are dropped.
PeerTier One(const engine::PeerState& s, const std::vector<Device>& devices,
             const Sightings& sightings = {}, const Silences& silences = {}) {
  return TiersFrom({s}, devices, sightings, silences, kNow, {}, {}, {}).tiers.at(0);
}

TEST(TiersFrom, ConnectedTiersAndTheHandshakeWindowBoundary) {
  // Built with the same address helper the relay prefix belongs to, so the test does not hard-code
  // an address that could drift from it.
  const std::string relay = bindstack::RelayEndpointFor("dev-b").String();
  const Sightings heard = {{"dev-b", "192.168.1.20:51820"}};
  const std::vector<Device> docs = {Doc("dev-b", "berlin", kNow)};
  struct Case {
    std::string name;
    engine::PeerState state;
    std::string tier;
  };
  const Case cases[] = {
      {"exactly 180 s old is connected",
       State("dev-b", "198.51.100.2:51820", kNow - base::seconds(180)), "direct"},
      {"1 ns older is not",
       State("dev-b", "198.51.100.2:51820", kNow - base::seconds(180) - base::nanoseconds(1)),
       "unreachable"},
      {"the relay prefix wins over a sighting", State("dev-b", relay, kNow), "relay"},
      {"the sighted endpoint is the same network", State("dev-b", "192.168.1.20:51820", kNow),
       "same-network"},
      {"the sighted address on another port is direct", State("dev-b", "192.168.1.20:51821", kNow),
       "direct"},
      {"no handshake at all", State("dev-b", "", {}), "unreachable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(One(c.state, docs, heard).tier, c.tier) << c.name;
  }
  // A probe endpoint comes from the same address module but must not be taken for a relay, and
  // text that does not parse gives false instead of an error.
  EXPECT_TRUE(IsRelayEndpoint(relay));
  EXPECT_FALSE(IsRelayEndpoint(bindstack::ProbeEndpointFor("dev-b").String()));
  EXPECT_FALSE(IsRelayEndpoint("junk"));
}

TEST(TiersFrom, SilenceRunsGiveTheReason) {
  // A peer that keeps writing its heartbeat but stays silent cannot be
  // punched through from the third silent pass on.
  Device alive = Doc("dev-b", "berlin", kNow - base::minutes(10));
  Silences runs;
  std::vector<std::string> reasons;
  base::WallTime now = kNow;
  const engine::PeerState silent = State("dev-b", "198.51.100.2:51820", kNow - base::hours(1));
  for (int pass = 0; pass < 3; ++pass) {
    // On the first pass the heartbeat equals the start of the run, which does not count as written
    // during it. The second pass has a later heartbeat but only 2 polls. The third has 3 polls and
    // a heartbeat of 12:02 against a start of 12:00, so the reason changes.
    alive.last_seen = now;  // written during the run
    auto r = TiersFrom({silent}, {alive}, {}, runs, now, {}, {}, {});
    reasons.push_back(r.tiers[0].reason);
    // The start of the run stays at the first silent pass while now moves on by a minute each
    // time.
    EXPECT_EQ(r.tiers[0].down_since, kNow);
    // TiersFrom keeps nothing between calls. Without handing the runs back, each pass would start
    // again at 1 poll and never reach cannot-punch.
    runs = r.silences;
    now += base::minutes(1);
  }
  EXPECT_THAT(reasons, ElementsAre("connecting", "connecting", "cannot-punch"));
  // The run is marked lost because the state already carried an hour-old handshake when the run
  // began.
  EXPECT_EQ(runs.at("dev-b"), (Silence{.polls = 3, .since = kNow, .lost = true}));

  // A heartbeat 49 h old is offline from the first silent pass; so is a
  // peer without a document.
  EXPECT_EQ(One(silent, {Doc("dev-b", "berlin", kNow - base::hours(49))}).reason, "peer-offline");
  // With no document the heartbeat is the zero time, which is handled like one that is too old.
  EXPECT_EQ(One(silent, {}).reason, "peer-offline");
  // Three silent passes of a peer that wrote nothing meanwhile: connecting.
  Silences quiet = {{"dev-b", Silence{.polls = 2, .since = kNow - base::minutes(5)}}};
  // This pass raises the count from 2 to 3, enough for cannot-punch, but the heartbeat of 11:54 is
  // older than the run's start at 11:55, so the peer has not shown itself alive during the run.
  auto r = TiersFrom({silent}, {Doc("dev-b", "berlin", kNow - base::minutes(6))}, {}, quiet, kNow,
                     {}, {}, {});
  EXPECT_EQ(r.tiers[0].reason, "connecting");
  // The flag is decided only when a run starts. A continued run keeps its old value even though
  // this state has a handshake.
  EXPECT_FALSE(r.silences.at("dev-b").lost);  // the run began before any handshake was known

  // A connected peer loses its run.
  auto back =
      TiersFrom({State("dev-b", "198.51.100.2:51820", kNow)}, {alive}, {}, runs, kNow, {}, {}, {});
  // The run passed in had 3 polls, yet the result holds none: a later silence has to count from 1
  // again.
  EXPECT_THAT(back.silences, IsEmpty());
}

TEST(TiersFrom, OnDemandPeersWithoutALeaseAreIdle) {
  // Only dev-c has a lease and is active, while both peers are on demand, so the two records show
  // both sides of the idle decision.
  const Leases leases = {{"dev-c", kNow + base::minutes(4)}};
  auto r = TiersFrom({State("dev-b", "", {}), State("dev-c", "198.51.100.3:1", kNow)}, {}, {}, {},
                     kNow, ActiveSet{"dev-c"}, leases, ActiveSet{"dev-b", "dev-c"});
  EXPECT_EQ(r.tiers[0].tier, "idle");
  EXPECT_TRUE(r.tiers[0].on_demand);
  // Although dev-b has no handshake, it is not treated as down: no reason, no start time and, as
  // checked below, no silence run.
  EXPECT_EQ(r.tiers[0].reason, "");
  EXPECT_EQ(r.tiers[0].down_since, base::WallTime{});
  EXPECT_EQ(r.tiers[1].tier, "direct");
  // An active on-demand peer keeps its lease end and is then classified by its handshake like any
  // other peer.
  EXPECT_EQ(r.tiers[1].lease_until, kNow + base::minutes(4));
  EXPECT_THAT(r.silences, IsEmpty());
}

TEST(LogTierMoves, OnlyRealMovesAreLogged) {
  auto tier = [](std::string id, std::string t, std::string reason = "") {
    return PeerTier{.device_id = std::move(id),
                    .name = "berlin",
                    .tier = std::move(t),
                    .reason = std::move(reason)};
  };
  std::vector<std::string> lines;
  auto logf = [&](std::string_view l) { lines.emplace_back(l); };
  // Only two of the four new records are moves: dev-c became idle and dev-e has no earlier record.
  // The lines follow the order of the new list, not the old one.
  LogTierMoves({tier("dev-b", "direct"), tier("dev-c", "direct"), tier("dev-d", "direct")},
               {tier("dev-b", "unreachable", "connecting"), tier("dev-c", "idle"),
                tier("dev-e", "relay"), tier("dev-d", "relay")},
               logf);
  EXPECT_THAT(lines, ElementsAre("path: berlin (dev-b) direct -> unreachable (connecting)",
                                 "path: berlin (dev-d) direct -> relay"));
  lines.clear();
  // Still unreachable, with another reason: no move.
  LogTierMoves({tier("dev-b", "unreachable", "connecting")},
               {tier("dev-b", "unreachable", "cannot-punch")}, logf);
  // Leaving idle is as quiet as entering it.
  LogTierMoves({tier("dev-c", "idle")}, {tier("dev-c", "direct")}, logf);
  EXPECT_THAT(lines, IsEmpty());
  LogTierMoves({tier("dev-b", "direct")}, {tier("dev-b", "relay")}, {});  // no logger
}

TEST(PeerTierWords, StatusSentences) {
  // The half second in the last connection is dropped in the sentence, and 65 minutes before 12:00
  // gives 10:55 and a span of 1h 5m.
  const PeerTier down{.device_id = "dev-b",
                      .name = "berlin",
                      .tier = "unreachable",
                      .reason = "cannot-punch",
                      .last_seen = kNow - base::minutes(2),
                      .last_connected = At("2026-01-01T10:50:30.5Z"),
                      .down_since = kNow - base::minutes(65)};
  EXPECT_EQ(down.Words(kNow),
            "berlin: unreachable (cannot-punch), down since 2026-01-01T10:55:00Z (1h 5m), "
            "last connected 2026-01-01T10:50:30Z, its heartbeat 2m ago");
  // The empty name falls back to the device id, and the unset heartbeat leaves its clause out
  // altogether.
  const PeerTier never{
      .device_id = "dev-c", .tier = "unreachable", .reason = "peer-offline", .down_since = kNow};
  EXPECT_EQ(never.Words(kNow),
            "dev-c: unreachable (peer-offline), down since 2026-01-01T12:00:00Z (0m), never "
            "connected");
  // A connected peer's times are set here but stay out of the sentence, since they are only told
  // for an unreachable one.
  EXPECT_EQ((PeerTier{.device_id = "dev-d",
                      .name = "oslo",
                      .tier = "direct",
                      .last_seen = kNow,
                      .last_connected = kNow})
                .Words(kNow),
            "oslo: direct");
}

TEST(Span, Forms) {
  struct Case {
    base::Duration d;
    std::string want;
  };
  // Units are cut, not rounded: 25 h 10 min loses its minutes and 59 s reads as 0m. Whole days
  // still show their zero hours.
  const Case cases[] = {
      {base::hours(25) + base::minutes(10), "1d 1h"},
      {base::minutes(59), "59m"},
      {base::minutes(61), "1h 1m"},
      {base::seconds(59), "0m"},
      {-base::minutes(5), "0m"},
      {base::hours(48), "2d 0h"},
  };
  for (const Case& c : cases) EXPECT_EQ(Span(c.d), c.want);
}

}  // namespace
}  // namespace syncer
