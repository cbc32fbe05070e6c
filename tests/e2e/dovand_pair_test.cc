// Two and three dovand processes on a network kept in a (fake) GitHub
// repository: the stations reach each other's Wendle through their front
// doors, directly or through the authority, and stop without dropping a
// request in flight.
#include <thread>

#include "tests/e2e/dovand_github.h"

namespace e2e {
namespace {

class DovandPair : public DovandGitHub {
 protected:
  DovandPair() : DovandGitHub("dp") {}
};

TEST_F(DovandPair, TwoStationsReachEachOthersWendleThroughTheirFrontDoors) {
  stations_.reserve(2);
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  ASSERT_FALSE(a.device_id.empty());
  ASSERT_FALSE(b.device_id.empty());
  ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 60s))
      << Status(a).dump() << "\n"
      << Status(b).dump() << "\n"
      << a.daemon->Stderr() << b.daemon->Stderr();

  // A's front door names B's station by its label and reaches its Wendle,
  // which the peer stamp tells that A asked.
  Answer page = Get(0, "berlin.wendle.localhost", "/hello");
  EXPECT_EQ(page.code, 200) << page.body;
  EXPECT_NE(page.body.find("berlin's Wendle\npath: /hello\n"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("peer-device: " + a.device_id), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("peer-token: set"), std::string::npos) << page.body;

  // The landing page lists both stations.
  Answer landing = Get(0, "localhost");
  EXPECT_EQ(landing.code, 200);
  EXPECT_NE(landing.body.find("hub"), std::string::npos) << landing.body;
  EXPECT_NE(landing.body.find("berlin"), std::string::npos) << landing.body;

  // And the other way round.
  page = Get(1, "hub.wendle.localhost");
  EXPECT_EQ(page.code, 200) << page.body;
  EXPECT_NE(page.body.find("peer-device: " + b.device_id), std::string::npos) << page.body;

  // B stops: A's front door answers its absence at once, never hanging.
  const int b_port = Status(b).value("listen_port", 0);
  b.daemon->Signal(SIGTERM);
  auto ended = b.daemon->Wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  const auto asked = std::chrono::steady_clock::now();
  Answer gone = Get(0, "berlin.wendle.localhost");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 25s);
  EXPECT_TRUE(gone.code == 502 || gone.code == 404 || gone.code == 503)
      << gone.code << " " << gone.body;

  // Restarted, B comes back on its home UDP port and is reached again.
  Start(1, 1);
  EXPECT_TRUE(Eventually([&] { return Status(b).value("listen_port", 0) != 0; }, 20s));
  EXPECT_EQ(Status(b).value("listen_port", 0), b_port);
  EXPECT_TRUE(Eventually([&] { return Get(0, "berlin.wendle.localhost").code == 200; }, 60s))
      << a.daemon->Stderr();
}

TEST_F(DovandPair, ARequestInFlightWhenTheDaemonStopsStillGetsItsAnswer) {
  stations_.reserve(2);
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 60s))
      << a.daemon->Stderr() << b.daemon->Stderr();
  Answer got;
  std::thread slow([&] { got = Get(0, "berlin.wendle.localhost", "/slow?ms=1500"); });
  // The request is on its way (B's Wendle holds it for a second) when A
  // is told to stop; the drain window lets it finish.
  std::this_thread::sleep_for(300ms);
  a.daemon->Signal(SIGTERM);
  slow.join();
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_NE(got.body.find("path: /slow"), std::string::npos) << got.body;
  auto ended = a.daemon->Wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

TEST_F(DovandPair, AMemberWithoutATunnelToAStationReachesItThroughTheAuthority) {
  stations_.reserve(3);
  // No path between b's and c's links: c reaches b only through a.
  std::string out;
  ASSERT_TRUE(shelltest::Run(In(1, "ip route add blackhole 10.78.3.0/24"), &out)) << out;
  ASSERT_TRUE(shelltest::Run(In(2, "ip route add blackhole 10.78.2.0/24"), &out)) << out;
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  Station& c = Bring(2, "oslo");
  ASSERT_TRUE(Eventually(
      [&] { return Online(a, b.device_id) && Online(a, c.device_id) && Online(c, a.device_id); },
      60s))
      << a.daemon->Stderr() << c.daemon->Stderr();
  // c's front door lists berlin on its chain row and its request goes to
  // a's overlay front door, which forwards it over a's own tunnel.
  Answer page;
  EXPECT_TRUE(Eventually(
      [&] {
        page = Get(2, "berlin.wendle.localhost", "/through");
        return page.code == 200;
      },
      30s))
      << page.code << " " << page.body << "\n"
      << c.daemon->Stderr();
  EXPECT_NE(page.body.find("berlin's Wendle\npath: /through\n"), std::string::npos) << page.body;
  // The Wendle is reached from the authority's overlay front door.
  EXPECT_NE(page.body.find("peer-device: " + a.device_id), std::string::npos) << page.body;
  EXPECT_FALSE(Online(c, b.device_id));
  EXPECT_TRUE(c.daemon->WaitForStderr("chain: plan through " + a.device_id, 5s))
      << c.daemon->Stderr();
}

// Both stations enrolled into the repository's network through their
// control sockets with the account's token; then the member takes the
// authority.
TEST_F(DovandPair, StationsEnrolledThroughTheControlSocketAndAMemberTakesTheAuthority) {
  stations_.reserve(2);
  const json github = {{"token", gh_->token()}, {"repo_name", kRepo}};
  Station& a = EnrolBySocket(0, "hub", github);
  Station& b = EnrolBySocket(1, "berlin", github);
  EXPECT_EQ(Status(a).value("role", ""), "authority");
  EXPECT_EQ(Status(b).value("role", ""), "member");
  EXPECT_TRUE(DocumentOf(a.device_id));
  ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 60s))
      << Status(a).dump() << "\n"
      << a.daemon->Stderr() << b.daemon->Stderr();
  EXPECT_EQ(Get(0, "berlin.wendle.localhost", "/hello").code, 200);

  // The same repository a second time is refused before anything is made.
  Answer twice = Post(b, "/enroll", github);
  EXPECT_EQ(twice.code, 409) << twice.body;
  EXPECT_EQ(Status(b)["saved_networks"].size(), 1u);
  EXPECT_EQ(twice.body.find(gh_->token()), std::string::npos) << twice.body;

  // A member renames nobody: only the authority writes others' records,
  // and a GitHub network has no account to act for it.
  Answer refused = Post(b, "/rename", {{"device_id", a.device_id}, {"name", "x"}});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            (json{{"error",
                   "rename: forbidden: only the network's authority may rename a device, and this "
                   "one is a member"}}))
      << refused.body;

  Answer rotated = Post(b, "/rotate-authority", json::object());
  ASSERT_EQ(rotated.code, 200) << rotated.body;
  EXPECT_EQ(Status(b).value("role", ""), "authority");
  EXPECT_TRUE(Eventually([&] { return Status(a).value("role", "") == "member"; }, 30s))
      << Status(a).dump() << "\n"
      << a.daemon->Stderr();
  // The network goes on: A still reaches B's Wendle.
  EXPECT_TRUE(
      Eventually([&] { return Get(0, "berlin.wendle.localhost", "/after").code == 200; }, 30s));
}

}  // namespace
}  // namespace e2e
