// The rungs of the hosted store's keeper ladder.
#include "daemon/keeper_ladder.h"

#include <gtest/gtest.h>

#include "testing/membership_fixtures.h"

namespace dovand {
namespace {

using namespace std::chrono_literals;

TEST(KeeperLadder, TheOwnRungServesOnlyTheServiceInUse) {
  const std::string pub = "https://Control.Example/";
  // The public URL above has capitals in its host and a trailing slash, yet it matches here. The
  // comparison must ignore both, while the answer is a loopback address built from the port.
  EXPECT_EQ(OwnKeeperURL(9000, "https://control.example", pub), "http://127.0.0.1:9000");
  EXPECT_EQ(OwnKeeperURL(9000, "https://control.example///", pub), "http://127.0.0.1:9000");
  EXPECT_EQ(OwnKeeperURL(9000, "https://other.example", pub), "");
  EXPECT_EQ(OwnKeeperURL(0, "https://control.example", pub), "");
  // Two empty strings are equal but name no service. A lone slash is refused as well, so a URL
  // with no host must not count as a match.
  EXPECT_FALSE(SameKeeper("", ""));
  EXPECT_FALSE(SameKeeper("/", "/"));
}

TEST(KeeperLadder, TheOverlayRungNeedsTheAuthoritysKeeperAndALiveSession) {
  const std::string pub = "https://control.example";
  membership::Snapshot snap;
  snap.network = membershiptest::NetworkOf("dev-hub");
  auto hub = membershiptest::DeviceOf("dev-hub", "100.83.0.1", "authority");
  hub.keeper_port = 8787;
  hub.keeper_url = "https://control.example/";
  snap.devices = {hub, membershiptest::DeviceOf("dev-me", "100.83.0.2")};
  // Keyed by device, then by the port on that device, giving the local proxy port: 8787 on dev-hub
  // is reached at 24001 here, which is the port the rung returns.
  const std::map<std::string, std::map<int, int>> proxies = {{"dev-hub", {{8787, 24001}}}};
  auto live = [](const std::string&) { return true; };
  auto dead = [](const std::string&) { return false; };

  EXPECT_EQ(KeeperRungFor(proxies, "dev-me", pub, live, snap), "http://127.0.0.1:24001");
  EXPECT_EQ(KeeperRungFor(proxies, "dev-me", pub, dead, snap), "");
  EXPECT_EQ(KeeperRungFor(proxies, "dev-hub", pub, live, snap), "") << "the authority itself";
  EXPECT_EQ(KeeperRungFor({}, "dev-me", pub, live, snap), "") << "no ingress proxy yet";
  EXPECT_EQ(KeeperRungFor(proxies, "dev-me", "https://other.example", live, snap), "");
  // The proxy entry is still there, so the empty answer comes from the published port being 0.
  // This edits the shared snapshot and therefore comes last.
  snap.devices[0].keeper_port = 0;
  EXPECT_EQ(KeeperRungFor(proxies, "dev-me", pub, live, snap), "") << "no keeper published";
}

TEST(KeeperLadder, AHandshakeVouchesUntilItIsStaleOrThePathMoved) {
  const base::WallTime now = base::WallTime{} + std::chrono::hours(500);
  const base::WallTime moved = now - 300s;
  // The path moved 300 s ago, before either handshake, so age alone decides: 149 s passes and
  // exactly 150 s is already stale.
  EXPECT_TRUE(HandshakeVouches(now - 149s, now, moved));
  EXPECT_FALSE(HandshakeVouches(now - 150s, now, moved));
  EXPECT_FALSE(HandshakeVouches(now - 10s, now, now - 5s)) << "the path changed after it";
  EXPECT_FALSE(HandshakeVouches(base::WallTime{}, now, base::WallTime{}));
}

}  // namespace
}  // namespace dovand
