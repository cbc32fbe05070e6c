// SplitBind's port race for real: in a network namespace of this test's own
// with the ephemeral range narrowed to four ports, IPv6 sockets holding some
// or all of them make the IPv4 number the system offers lose the race.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "bindstack/split_bind.h"
#include "netio/kernel.h"
#include "wireguard/tests/netns.h"

namespace bindstack {
namespace {

constexpr int kLow = 40000, kHigh = 40003;

class SplitBindNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (auto st = wireguard::testing::EnterOwnNetns(); !st) GTEST_SKIP() << st.error().text();
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << kLow << " " << kHigh << "\n";
    range.close();
    ASSERT_TRUE(range.good()) << "narrow the ephemeral range";
  }

  // Holds IPv6-only sockets on the given ports.
  void HoldV6(int from, int to) {
    for (int p = from; p <= to; ++p) {
      auto s = netio::ListenUDP("udp6", fmt::format("[::]:{}", p), {.v6_only = true});
      ASSERT_TRUE(s) << s.error().text();
      held_.push_back(*s);
    }
  }

  // Whether IPv4 can bind every port of the range (nothing of ours left).
  bool V4RangeFree() {
    for (int p = kLow; p <= kHigh; ++p) {
      if (!netio::ListenUDP("udp4", fmt::format("0.0.0.0:{}", p))) return false;
    }
    return true;
  }

  std::vector<std::shared_ptr<netio::UDPConn>> held_;
};

TEST_F(SplitBindNetns, AnyPortRetriesUntilBothFamiliesHoldTheSameNumber) {
  HoldV6(kLow, kHigh - 1);
  SplitBind b;
  auto opened = b.Open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->port, kHigh) << "the one number free for IPv6";
  EXPECT_EQ(opened->receivers.size(), 2u);
  ASSERT_TRUE(b.Close());
  EXPECT_TRUE(V4RangeFree());
}

TEST_F(SplitBindNetns, AnyPortGivesUpAfter64LostRaces) {
  HoldV6(kLow, kHigh);
  SplitBind b;
  auto opened = b.Open(0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "engine: bind udp6 beside udp4: the port race lost 64 times: " +
                                       opened.error().causes()[0].text());
  EXPECT_NE(opened.error().text().find("address already in use"), std::string::npos)
      << opened.error().text();
  EXPECT_TRUE(V4RangeFree()) << "no IPv4 socket of a lost race stays open";
}

TEST_F(SplitBindNetns, ANamedPortTakenForIPv6FailsAtOnce) {
  HoldV6(41000, 41000);
  SplitBind b;
  auto opened = b.Open(41000);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text().substr(0, 32), "engine: bind udp6 port 41000: li");
  EXPECT_EQ(netio::ErrnoOf(opened.error()), EADDRINUSE);
  EXPECT_TRUE(netio::ListenUDP("udp4", "0.0.0.0:41000")) << "the IPv4 socket was closed";
}

}  // namespace
}  // namespace bindstack
