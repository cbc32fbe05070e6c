// The station explanation: which devices match, their order and tier
// fields, each verdict, and the daemon's answer from the cache on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/daemon.h"
#include "daemon/explain.h"
#include "daemon/saved_networks.h"
#include "membership/snapshot.h"
#include "testing/membership_fixtures.h"
#include "testing/scratch_dir.h"

namespace dovand {
namespace {

using membershiptest::DeviceOf;

// A fixed "now" for explainRows, so expected times can be worked out by hand: 20 seconds earlier
// prints as 11:59:40Z, one hour earlier as 11:00:00Z.
const base::WallTime kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

// Overrides only the name and backend port of the shared fixture device; the rest, such as the
// 2026-01-01 AddedAt expected below, comes from DeviceOf.
documents::Device Named(std::string id, std::string name, std::string ip, int backend = 8080) {
  auto d = DeviceOf(std::move(id), std::move(ip));
  d.name = std::move(name);
  d.backend_port = backend;
  return d;
}

// Keeps the rows' order, so one comparison checks both which devices matched and how they were
// sorted.
std::vector<std::string> IDs(const std::vector<control::ExplainRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.DeviceID);
  return out;
}

TEST(ExplainTest, MatchingRowsAndTheirOrder) {
  auto a = Named("dev-a", "Studio", "100.83.0.1");
  a.endpoints.lan = {"192.168.1.5:41641"};
  a.endpoints.observed = {"203.0.113.9:41641"};
  const std::vector<documents::Device> devices = {a, Named("dev-b", "studio", "100.83.0.2"),
                                                  Named("dev-c", "STUDIO", "100.83.0.3"),
                                                  Named("dev-d", "desk", "100.83.0.4")};
  // The two handshake ages, 10 minutes and 20 seconds, fall on either side of the online limit,
  // and dev-a gets no state at all. The expected order c, b, a is the reverse of the device list,
  // so it cannot come from the input order.
  const std::vector<engine::PeerState> states = {
      {.DeviceID = "dev-b",
       .Endpoint = "198.51.100.2:41641",
       .LastHandshake = kNow - base::minutes(10)},
      {.DeviceID = "dev-c", .LastHandshake = kNow - base::seconds(20)}};

  // Case and blanks aside the name matches; offline actives after online
  // ones, devices without a peer state last.
  auto rows = explainRows("  Studio ", devices, states, "dev-a", kNow);
  EXPECT_EQ(IDs(rows), (std::vector<std::string>{"dev-c", "dev-b", "dev-a"}));
  EXPECT_EQ(rows[0].Online, std::optional<bool>(true));
  EXPECT_EQ(rows[0].LastHandshake, "2026-03-01T11:59:40Z");
  // A stale handshake leaves Online unset; it is not reported as false.
  EXPECT_FALSE(rows[1].Online.has_value());
  EXPECT_EQ(rows[1].Endpoint, "198.51.100.2:41641");
  EXPECT_FALSE(rows[2].IsActivePeer);
  EXPECT_EQ(rows[2].Self, std::optional<bool>(true));
  // Both endpoint lists are joined into one, LAN addresses ahead of observed ones.
  EXPECT_EQ(rows[2].Endpoints,
            (std::vector<std::string>{"192.168.1.5:41641", "203.0.113.9:41641"}));
  EXPECT_EQ(rows[2].AddedAt, "2026-01-01T00:00:00Z");

  // A device id only as given; an unknown self id marks nobody.
  EXPECT_EQ(IDs(explainRows("dev-d", devices, states, "", kNow)),
            (std::vector<std::string>{"dev-d"}));
  // Names match whatever their case, ids do not: this query is neither the exact id nor the name
  // "desk".
  EXPECT_TRUE(explainRows("DEV-D", devices, states, "", kNow).empty());
  EXPECT_FALSE(explainRows("desk", devices, states, "", kNow)[0].Self.has_value());

  // Tier fields only for active peers.
  const std::vector<syncer::PeerTier> tiers = {{.device_id = "dev-b",
                                                .tier = "unreachable",
                                                .reason = "cannot-punch",
                                                .down_since = kNow - base::hours(1)},
                                               {.device_id = "dev-a", .tier = "direct"}};
  // Tiers are joined by device id and the rows keep their places, so index 1 is still dev-b. dev-a
  // is given a "direct" tier too, but it is no active peer and its Tier must stay empty.
  rows = withTiers(rows, tiers);
  EXPECT_EQ(rows[1].Tier, "unreachable");
  EXPECT_EQ(rows[1].Reason, "cannot-punch");
  EXPECT_EQ(rows[1].DownSince, "2026-03-01T11:00:00Z");
  // A time the tier does not carry becomes an empty string, not a formatted zero time.
  EXPECT_EQ(rows[1].LastConnectedAt, "");
  EXPECT_EQ(rows[2].Tier, "");
}

// A bare row with its flags left at their defaults; the tests switch on just what a verdict
// depends on. A backend port of 0 makes the device client-only, so the default of 8080 keeps the
// ssh verdict out of the other cases.
control::ExplainRow Row(std::string id, std::string ip, int backend = 8080) {
  return {.DeviceID = std::move(id), .OverlayIP = std::move(ip), .BackendPort = backend};
}

TEST(ExplainTest, Verdicts) {
  // The authority as worded in the chained verdict. An empty string in its place means the asking
  // station is the authority itself.
  const std::string via = "hub (100.83.0.1)";
  // The name is quoted as it was asked, leading blank included, although explainRows ignores
  // blanks when matching.
  EXPECT_EQ(
      explainVerdicts(" Nope", {}, via),
      (std::vector<std::string>{"no-such-name: no device in this network is named \" Nope\""}));

  // Two live rows and a revoked one.
  auto revoked = Row("dev-r", "100.83.0.9");
  revoked.Revoked = true;
  auto live = Row("dev-a", "100.83.0.2");
  live.IsActivePeer = true;
  live.Online = true;
  auto self = Row("dev-s", "100.83.0.3");
  self.Self = true;
  // The revoked row is left out of the duplicate count, giving 2 of 3, and is reported in a
  // verdict of its own. Comparing the whole list also shows that an online peer and the station
  // itself are not called silent or chained.
  EXPECT_EQ(explainVerdicts("studio", {live, self, revoked}, via),
            (std::vector<std::string>{
                "duplicate-name: 2 non-revoked rows share the name \"studio\" — clients may dial "
                "either; revoke the dead one (POST /revoke, account sign-in on an account network)",
                "revoked-rows: 1 revoked row(s) still in the address book (historical, harmless — "
                "clients skip them)"}));

  // An active peer with an endpoint and no recent handshake; its tier's
  // reason and never connected in one pair of parentheses.
  auto silent = Row("dev-b", "100.83.0.4");
  // Active, with an endpoint, but Online unset: this combination is what not-answering looks for.
  silent.IsActivePeer = true;
  silent.Endpoint = "198.51.100.2:41641";
  silent.Reason = "cannot-punch";
  auto silent2 = silent;
  silent2.DeviceID = "dev-b2";
  EXPECT_EQ(explainVerdicts("b", {silent}, "")[0],
            "not-answering: the active peer has an endpoint but no recent handshake "
            "(cannot-punch, never connected)");
  // Two silent rows of one name give one duplicate-name and one not-answering verdict, hence 2; a
  // verdict for each silent row would give 3.
  EXPECT_EQ(explainVerdicts("b", {silent, silent2}, "").size(), 2u);  // one such verdict
  silent.DownSince = "2026-03-01T11:00:00Z";
  silent.LastConnectedAt = "2026-03-01T10:59:00Z";
  // The parts come in a set order: reason, down since, last connected. A known last connection
  // takes the place of "never connected".
  EXPECT_EQ(silenceWords(silent),
            " (cannot-punch, down since 2026-03-01T11:00:00Z, last connected "
            "2026-03-01T10:59:00Z)");
  // With no reason and no times there are no parentheses at all, not a lone "never connected".
  EXPECT_EQ(silenceWords(Row("x", "")), "");

  // A station the member holds no tunnel to is chained, but not on the
  // authority (no via).
  auto far = Row("dev-f", "100.83.0.5");
  EXPECT_EQ(explainVerdicts("far", {far}, via),
            (std::vector<std::string>{
                "chained: this member holds no tunnel to \"far\" (members peer with the authority "
                "only) — a dial to 100.83.0.5 goes through the authority hub (100.83.0.1)"}));
  EXPECT_TRUE(explainVerdicts("far", {far}, "").empty());

  // Client-only devices: the ssh door, unless iOS or port 22 is open.
  auto mac = Row("dev-m", "100.83.0.6", 0);
  // Active and online, so neither chained nor not-answering can apply and only the ssh verdict is
  // left to test.
  mac.IsActivePeer = true;
  mac.Online = true;
  auto ios = mac;
  ios.Platform = "ios";
  auto open = mac;
  // Port 22 stands second, so the list has to be searched beyond its first entry.
  open.IngressPorts = {8443, 22};
  EXPECT_EQ(explainVerdicts("mac", {mac}, via),
            (std::vector<std::string>{
                "ssh-door-closed: \"mac\" is a client-only device and its ssh door is closed — a "
                "dial to 100.83.0.6:22 is refused until it opens the door from the Wendle on that "
                "machine (Touch ID), for an hour or kept open"}));
  EXPECT_TRUE(explainVerdicts("mac", {ios}, via).empty());
  EXPECT_TRUE(explainVerdicts("mac", {open}, via).empty());
}

TEST(ExplainTest, TheDaemonAnswersFromTheCacheOnDisk) {
  scratch::Dir tmp("explain");
  Options o;
  o.DataDir = (tmp.path() / "data").string();
  o.BackendPort = 8080;
  o.Logger = [](std::string_view) {};
  // The daemon is built but never started: the explanation needs no running network.
  auto d = Daemon::New(o);
  ASSERT_TRUE(d) << d.error().text();

  // No saved network: an empty answer.
  auto none = (*d)->explainStation("studio");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->Rows.empty());
  // Even without rows the answer carries one verdict, so the asker is told something.
  EXPECT_EQ(none->Verdicts.size(), 1u);

  const std::string slot = "net-000000000001";
  const auto dir = SlotDir(o.DataDir, slot);
  std::filesystem::create_directories(dir);
  // The slot is made after the daemon was built and the same daemon is asked again, so the answer
  // depends on reading the disk at each request.
  ASSERT_TRUE(SetActiveSlot(o.DataDir, slot));
  membership::Snapshot snap;
  snap.network = membershiptest::NetworkOf("dev-hub");
  snap.devices = {Named("dev-hub", "hub", "100.83.0.1"), Named("dev-s", "Studio", "100.83.0.2")};
  ASSERT_TRUE(membership::SaveSnapshot(dir, snap));
  auto got = (*d)->explainStation("studio");
  ASSERT_TRUE(got) << got.error().text();
  // Name echoes the query in its own case, while the device is saved as "Studio".
  EXPECT_EQ(got->Name, "studio");
  EXPECT_EQ(IDs(got->Rows), (std::vector<std::string>{"dev-s"}));
  EXPECT_TRUE(got->Verdicts.empty()) << testing::PrintToString(got->Verdicts);

  // A cache that cannot be read is the answer's error.
  std::filesystem::resize_file(dir / "controlplane-cache.json", 3);
  // Three bytes are too few for the cached document. The failure must stay distinct from the empty
  // but successful answer given when no network is saved.
  EXPECT_FALSE((*d)->explainStation("studio"));
  ASSERT_TRUE((*d)->Close().has_value());
}

}  // namespace
}  // namespace dovand
