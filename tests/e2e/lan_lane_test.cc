// Two dovand processes on one LAN: each in a network namespace of its own,
// both linked to one bridge in the test's namespace (10.79.0.0/24), on a
// network kept in a (fake) GitHub repository. Once the lane proves, A's
// front door and its loopback proxy reach B's Wendle over kernel TCP to
// B's LAN door; with B's door port blocked they fall back to the overlay,
// and come back to the lane when it opens again.
#include "tests/e2e/dovand_github.h"

namespace e2e {
namespace {

class LANLane : public DovandGitHub {
 protected:
  LANLane() : DovandGitHub("ll") {
    namespaces_ = 2;
    lan_ = "10.79.0";
  }

  json Get(const Station& s, const std::string& route) {
    auto j = json::parse(
        shelltest::Output("curl -s --max-time 5 --unix-socket " + s.Socket() + " http://d" + route),
        nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  json PeerRow(const Station& s, const std::string& device) {
    json st = Get(s, "/status");
    if (st.contains("peers") && st["peers"].is_array()) {
      for (const auto& p : st["peers"])
        if (p.value("device_id", "") == device) return p;
    }
    return json::object();
  }

  // curl in namespace i to url, with host when given.
  Answer Curl(int i, const std::string& url, const std::string& host = "") {
    std::string out;
    shelltest::Run(In(i, fmt::format("curl -s --max-time 20 -w '\\n%{{http_code}}' {} '{}'",
                                     host.empty() ? "" : "-H 'Host: " + host + "'", url)),
                   &out);
    return AnswerOf(out);
  }
};

TEST_F(LANLane, PeersOnOneLANReachEachOthersWendleOverTheLaneAndFallBackWhenItIsBlocked) {
  stations_.reserve(2);
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  ASSERT_FALSE(a.device_id.empty());
  ASSERT_FALSE(b.device_id.empty());

  // B's door is open and published; A's lane learns it with the peers.
  int door = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        std::string d = Get(b, "/status").value("lan_door", "");
        door = d.size() > 1 ? std::atoi(d.c_str() + 1) : 0;
        return door != 0 && PeerRow(a, b.device_id).value("online", false);
      },
      60s))
      << Get(a, "/status").dump() << "\n"
      << a.daemon->Stderr() << b.daemon->Stderr();
  EXPECT_EQ(Get(a, "/status").value("lan_lane", ""), "on");

  // Each connection to A's loopback proxy for B is one dial of the lane:
  // once A's peers carry B's door, the lane carries the calls.
  const int proxy = Get(a, "/proxy-map")["peers"][b.device_id].value("loopback_port", 0);
  ASSERT_NE(proxy, 0) << Get(a, "/proxy-map").dump();
  const std::string url = fmt::format("http://127.0.0.1:{}/direct", proxy);
  ASSERT_TRUE(Eventually(
      [&] {
        return Curl(0, url).code == 200 && PeerRow(a, b.device_id).value("lane", "") == "lan";
      },
      30s))
      << PeerRow(a, b.device_id).dump() << "\n"
      << a.daemon->Stderr();

  // A's front door reaches B's Wendle over the lane: the lane's count
  // grows, the overlay's does not.
  json before = PeerRow(a, b.device_id);
  Answer page = Curl(0, fmt::format("http://127.0.0.1:{}/hello", kFrontDoorPort),
                     fmt::format("berlin.wendle.localhost:{}", kFrontDoorPort));
  EXPECT_EQ(page.code, 200) << page.body;
  EXPECT_NE(page.body.find("berlin's Wendle\npath: /hello\n"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("peer-device: " + a.device_id), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("peer-token: set"), std::string::npos) << page.body;
  json row = PeerRow(a, b.device_id);
  EXPECT_EQ(row.value("lane", ""), "lan") << row.dump();
  EXPECT_EQ(row.value("lan_door", ""), fmt::format("10.79.0.3:{}", door)) << row.dump();
  EXPECT_GT(row.value("lan_bytes", 0), before.value("lan_bytes", 0)) << row.dump();
  EXPECT_EQ(row.value("overlay_bytes", -1), before.value("overlay_bytes", -2))
      << "the overlay carried part of it: " << row.dump();
  // B's door holds kernel TCP from A's LAN address.
  std::string sockets =
      shelltest::Output(In(1, fmt::format("ss -tnH state established '( sport = :{} )'", door)));
  EXPECT_NE(sockets.find("10.79.0.2]:"), std::string::npos) << sockets;

  // Blocked: B drops every TCP segment for its door (a blackhole rule); A's lane connections
  // go. The next call rides the overlay, within the dial patience.
  std::string out;
  // The local table goes after the blackhole rule, so segments for the
  // door arriving on eth0 are dropped before delivery.
  for (const std::string& cmd : {std::string("ip rule add priority 100 lookup local"),
                                 std::string("ip rule del priority 0")})
    ASSERT_TRUE(shelltest::Run(In(1, cmd), &out)) << out;
  const std::string rule =
      fmt::format("ip rule add iif eth0 ipproto tcp dport {} blackhole priority 10", door);
  ASSERT_TRUE(shelltest::Run(In(1, rule), &out)) << out;
  (void)shelltest::Run(In(0, fmt::format("ss -K dst 10.79.0.3 dport = {}", door)), &out);
  const uint64_t overlay_before = PeerRow(a, b.device_id).value("overlay_bytes", 0);
  const auto asked = std::chrono::steady_clock::now();
  Answer fell = Curl(0, url);
  EXPECT_EQ(fell.code, 200) << fell.body;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  row = PeerRow(a, b.device_id);
  EXPECT_EQ(row.value("lane", ""), "overlay") << row.dump();
  EXPECT_NE(row.value("lane_reason", "").find("; overlay for 2s"), std::string::npos) << row.dump();
  EXPECT_GT(row.value("overlay_bytes", 0), overlay_before) << row.dump();

  // Open again: once the backoff has passed, the lane carries again.
  ASSERT_TRUE(shelltest::Run(In(1, "ip rule del priority 10"), &out)) << out;
  EXPECT_TRUE(Eventually(
      [&] {
        return Curl(0, url).code == 200 && PeerRow(a, b.device_id).value("lane", "") == "lan";
      },
      70s))
      << PeerRow(a, b.device_id).dump() << "\n"
      << a.daemon->Stderr();
}

}  // namespace
}  // namespace e2e
