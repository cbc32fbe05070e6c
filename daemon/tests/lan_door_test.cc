// The daemon's LAN door port and the local-network rules for the lane.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/lan_door.h"
#include "lanlane/door.h"
#include "netio/kernel.h"
#include "testing/scratch_dir.h"

namespace dovand {
namespace {

// A file that can't be opened reads as an empty string, so a missing port file shows up as a
// failed comparison.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Binding port 0 lets the kernel pick. The listener is closed again so that the caller can bind
// the number; nothing reserves it in the meantime.
int FreePort() {
  auto l = netio::Listen("tcp", ":0").value();
  int port = base::AddrPort::Parse(l->LocalAddr().text).value().port();
  (void)l->Close();
  return port;
}

class LANDoorPort : public ::testing::Test {
 protected:
  // Calls within one test share the scratch directory, so a second Open acts like the daemon's
  // next start and finds the port file the first one left. A pinned value of 0 means no port is
  // pinned.
  std::shared_ptr<lanlane::Door> Open(int64_t pinned, std::vector<int> candidates) {
    return OpenLANDoor(
        *lane_, pinned, dir_.path(), candidates, [](std::string_view) { return std::string(); },
        "tok", [this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { lane_->Close(); }

  scratch::Dir dir_{"landoor"};
  std::shared_ptr<lanlane::Lane> lane_ = lanlane::Lane::New({.SelfID = "dev-aaaaaaaaaaaa"});
  std::vector<std::string> lines_;
};

TEST_F(LANDoorPort, TheFirstPortIsRememberedReusedAndFallsBackForOneRunWhenTaken) {
  const int first = FreePort();
  // With a single candidate the chosen port is known in advance, so both the door and the file can
  // be checked against it.
  auto d = Open(0, {first});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Port(), first);
  EXPECT_EQ(ReadFile(dir_.path() / "lan-door-port"), std::to_string(first) + "\n");
  (void)d->Close();

  // The next start takes the remembered port, not the candidates.
  d = Open(0, {FreePort()});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Port(), first);

  // Taken: any free port this run, the file keeps the home port.
  auto fallback = Open(0, {});
  // The previous door is still open and holds the remembered port. Closing it first would let this
  // start bind that port again, and no fallback would happen.
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->Port(), first);
  EXPECT_EQ(ReadFile(dir_.path() / "lan-door-port"), std::to_string(first) + "\n");
  ASSERT_FALSE(lines_.empty());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // bind error inside the parentheses is left out, as its text depends on the system.
  EXPECT_EQ(lines_.back().rfind(
                fmt::format("dovand: the home LAN door port {} could not be bound (", first), 0),
            0u)
      << lines_.back();
  EXPECT_TRUE(lines_.back().ends_with("); a fallback this run, home again next start"));

  // A pinned port that is taken gives no door.
  EXPECT_FALSE(Open(first, {}));
  EXPECT_EQ(lines_.back().rfind("dovand: no LAN door: lan door: listen on ", 0), 0u);
  EXPECT_TRUE(lines_.back().ends_with("; peers on this LAN reach this station over the overlay"));
  (void)fallback->Close();
  (void)d->Close();
}

base::IPAddr IP(std::string_view s) { return base::IPAddr::Parse(s).value(); }

TEST(LANEndpoints, OnlyPrivateIPv4AddressesArePublished) {
  EXPECT_EQ(
      LANEndpointsFrom({IP("10.1.2.3"), IP("8.8.8.8"), IP("100.64.1.1"), IP("192.168.1.9"),
                        IP("172.20.0.1"), IP("::ffff:10.9.9.9"), IP("fd00::1"), IP("127.0.0.1")},
                       51820),
      (std::vector<std::string>{"10.1.2.3:51820", "192.168.1.9:51820", "172.20.0.1:51820",
                                "10.9.9.9:51820"}));
  // Without a port there is no endpoint to publish, even for a private address.
  EXPECT_TRUE(LANEndpointsFrom({IP("10.1.2.3")}, 0).empty());
}

TEST(LANSubnets, SkipLoopbackAndLinkLocalAndMaskTheRest) {
  std::vector<InterfaceNet> nets = {{"lo", IP("127.0.0.1"), 8},
                                    {"eth0", IP("10.79.0.2"), 24},
                                    {"eth0", IP("fe80::1"), 64},
                                    {"eth0", IP("fd00::5"), 64}};
  std::vector<std::string> got;
  for (const auto& p : OwnSubnets(nets)) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.79.0.0/24", "fd00::/64"}));
  EXPECT_EQ(PrefixesOf(nets, true).front().String(), "127.0.0.1/8");
}

TEST(LanePeers, KeepOnlyAddressesOnOwnSubnetsOrWhereThePeerWasHeard) {
  engine::Peer p;
  p.DeviceID = "dev-bbbbbbbbbbbb";
  p.PublicKey = "key";
  p.OverlayIP = "100.80.0.2";
  p.LANDoorPort = 4242;
  p.Build = "b1";
  // In order: on the own subnet, link-local without and with a zone, on a foreign subnet,
  // off-subnet but where the peer was heard, and unparsable text that must be skipped without
  // failing the row.
  p.LANAddrs = {"10.79.0.3", "fe80::1", "fe80::1%eth0", "192.168.5.5", "172.16.9.9", "junk"};
  engine::Peer lonely = p;
  lonely.DeviceID = "dev-cccccccccccc";
  lonely.LANAddrs = {"fe80::2"};
  const std::vector<base::Prefix> self = {base::Prefix(IP("10.79.0.0"), 24)};
  auto rows = LanePeers({p, lonely}, {{"dev-bbbbbbbbbbbb", "172.16.9.9:51820"}}, self);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Addrs, (std::vector<base::IPAddr>{IP("10.79.0.3"), IP("172.16.9.9")}));
  EXPECT_EQ(rows[0].DoorPort, 4242);
  EXPECT_EQ(rows[0].OverlayIP, "100.80.0.2");
  EXPECT_EQ(rows[0].Build, "b1");
  EXPECT_EQ(rows[1].DeviceID, "dev-cccccccccccc");
  // A peer left with no usable address keeps its row, so rows still line up with the peers passed
  // in.
  EXPECT_TRUE(rows[1].Addrs.empty());
  // Not heard anywhere: only the own subnet's address stays.
  EXPECT_EQ(LanePeers({p}, {}, self)[0].Addrs, (std::vector<base::IPAddr>{IP("10.79.0.3")}));
}

}  // namespace
}  // namespace dovand
