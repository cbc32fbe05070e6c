// Two dovand processes on a network kept by the (fake) hosted service: they
// enrol with an invite, sync over the REST routes, learn of a change at
// once through the watch, and carry their overlay over the service's relay
// websocket when the direct path between them is cut.
#include <fstream>

#include "tests/e2e/dovand_hosted.h"

namespace e2e {
namespace {

class DovandHosted : public DovandHostedPlane {
 protected:
  DovandHosted() : DovandHostedPlane("dh") {}

  // A device's document in the fixture's network or one the test added.
  std::optional<std::string> DocumentOf(const std::string& device_id) override {
    if (auto doc = svc_->File(net_.network_id, "devices/" + device_id + ".json")) return doc;
    for (const std::string& id : networks_) {
      if (auto doc = svc_->File(id, "devices/" + device_id + ".json")) return doc;
    }
    return std::nullopt;
  }
  std::vector<std::string> networks_;  // founded by the stations themselves
};

// The membership reads since the request log held from entries, made with
// credential.
int MembershipReads(const hostedtest::FakeHosted& svc, size_t from, const std::string& credential) {
  int reads = 0;
  const auto requests = svc.Requests();
  for (size_t k = from; k < requests.size(); ++k) {
    const auto& r = requests[k];
    if (r.method == "GET" && r.path.ends_with("/membership") &&
        r.header.Get("Authorization") == "Bearer " + credential) {
      ++reads;
    }
  }
  return reads;
}

// The requests since the log held from entries, one line each.
std::string RequestsSince(const hostedtest::FakeHosted& svc, size_t from) {
  std::string out;
  const auto requests = svc.Requests();
  for (size_t k = from; k < requests.size(); ++k) {
    out += requests[k].method + " " + requests[k].path + "\n";
  }
  return out;
}

// The credential the station keeps in its (file) key store.
std::string CredentialOf(const Station& s) {
  std::error_code ec;
  for (const auto& slot : std::filesystem::directory_iterator(s.data / "networks", ec)) {
    std::ifstream in(slot.path() / "keys" / (s.device_id + ".token"));
    std::string token;
    if (std::getline(in, token)) return token;
  }
  return "";
}

TEST_F(DovandHosted, StationsSyncOverTheServiceAndHearOfAChangeThroughTheWatch) {
  // Polls a minute apart: whatever a daemon learns sooner comes through
  // its watch.
  poll_interval_ = "60s";
  stations_.reserve(2);
  Station& a = Enrol(0, "hub");
  Station& b = Enrol(1, "berlin");
  // The hub publishes its endpoints in its first pass, where berlin's
  // first pass finds them.
  Start(0, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        const int port = Status(a).value("listen_port", 0);
        auto doc = svc_->File(net_.network_id, "devices/" + a.device_id + ".json");
        return port != 0 && doc && doc->find(":" + std::to_string(port)) != std::string::npos;
      },
      20s));
  Start(1, 1);
  ASSERT_FALSE(a.device_id.empty());
  ASSERT_FALSE(b.device_id.empty());
  ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 60s))
      << Status(a).dump() << "\n"
      << a.daemon->Stderr() << b.daemon->Stderr();
  Answer page = Get(0, "berlin.wendle.localhost", "/hello");
  EXPECT_EQ(page.code, 200) << page.body;
  EXPECT_NE(page.body.find("peer-device: " + a.device_id), std::string::npos) << page.body;
  ASSERT_TRUE(Eventually([&] { return svc_->WatchesOpen() >= 2; }, 10s)) << svc_->WatchesOpen();
  const std::string b_credential = CredentialOf(b);
  ASSERT_FALSE(b_credential.empty());

  // A notice within the change floor (30 s) of a daemon's last pass waits
  // for the floor; once both have been quiet that long, a change starts
  // their next pass at once.
  auto reads = [&] {
    return MembershipReads(*svc_, 0, net_.authority_credential) +
           MembershipReads(*svc_, 0, b_credential);
  };
  int seen = reads();
  auto quiet_since = std::chrono::steady_clock::now();
  const auto give_up = quiet_since + 90s;
  while (std::chrono::steady_clock::now() - quiet_since < 31s) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the daemons never went quiet";
    std::this_thread::sleep_for(200ms);
    if (int now = reads(); now != seen) {
      seen = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }

  // A third device enrols: both daemons read the membership again within
  // a second or two of its document's write.
  std::string out;
  const std::string cmd = fmt::format(
      "{} -data-dir {} -name oslo -backend-port {} -hosted-url {} -network-id {} -invite {}",
      ENROLL_SLOT_PATH, (dir_ / "oslo").string(), kBackendPort, ControlURL(2), net_.network_id,
      EnrolFlags(2, ControlURL(2)).back());
  const size_t before = svc_->Requests().size();
  ASSERT_TRUE(shelltest::Run(In(2, cmd), &out)) << out;
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        return MembershipReads(*svc_, before, net_.authority_credential) > 0 &&
               MembershipReads(*svc_, before, b_credential) > 0;
      },
      10s))
      << RequestsSince(*svc_, before) << a.daemon->Stderr() << b.daemon->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - written, 3s)
      << "the change came with a poll, not through the watch";

  // An address added to berlin's interface, then removed: each time its
  // path watch rebinds and runs a pass at once (no poll is due for a
  // minute, and the change floor has passed).
  for (const char* change : {"add", "del"}) {
    const size_t from = svc_->Requests().size();
    (void)b.daemon->WaitForStderr("\x01", 0ms);  // reads what the daemon has said so far
    const size_t logged = b.daemon->Stderr().size();
    ASSERT_TRUE(
        shelltest::Run(In(1, fmt::format("ip addr {} 10.78.2.3/24 dev eth0", change)), &out))
        << out;
    EXPECT_TRUE(Eventually(
        [&] {
          (void)b.daemon->WaitForStderr("\x01", 0ms);
          return b.daemon->Stderr().find("path changed", logged) != std::string::npos &&
                 MembershipReads(*svc_, from, b_credential) > 0;
        },
        10s))
        << change << "\n"
        << b.daemon->Stderr().substr(logged);
  }
}

TEST_F(DovandHosted, StationsWithoutADirectPathMeetOverTheServicesRelay) {
  stations_.reserve(2);
  svc_->SetRelayDefault(net_.network_id, true);
  // The router forwards nothing between the stations; the service stays
  // reachable through each namespace's loopback bridge.
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "0\n";
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  ASSERT_TRUE(Eventually([&] { return TierOf(a, b.device_id) == "unreachable"; }, 30s))
      << Status(a).dump();
  // A peer is taken for one that cannot punch through only once it shows
  // life during the silence: berlin gains an address, its path watch
  // rebinds and its next pass publishes the moved endpoints.
  std::string out;
  ASSERT_TRUE(shelltest::Run(In(1, "ip addr add 10.78.2.3/24 dev eth0"), &out)) << out;
  EXPECT_TRUE(b.daemon->WaitForStderr("path changed", 15s)) << b.daemon->Stderr();

  Answer page;
  ASSERT_TRUE(Eventually(
      [&] {
        page = Get(0, "berlin.wendle.localhost", "/relayed");
        return page.code == 200;
      },
      60s))
      << page.code << " " << page.body << "\n"
      << Status(a).dump() << "\n"
      << a.daemon->Stderr() << b.daemon->Stderr();
  EXPECT_NE(page.body.find("berlin's Wendle\npath: /relayed\n"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("peer-device: " + a.device_id), std::string::npos) << page.body;
  auto& relay = svc_->Relay(net_.network_id);
  EXPECT_GT(relay.CarriedFrom(a.device_id, b.device_id).bytes, 0u);
  EXPECT_GT(relay.CarriedFrom(b.device_id, a.device_id).bytes, 0u);
  EXPECT_EQ(PeerRow(a, b.device_id)["path"], "relay") << Status(a).dump();
}

// A person at the stations' control sockets alone: A founds a network, B
// joins it with A's invite, A renames B, then revokes it; B enrols again,
// into a network of its own.
TEST_F(DovandHosted, APersonEnrolsRenamesAndRevokesThroughTheControlSocket) {
  stations_.reserve(2);
  Station& a =
      EnrolBySocket(0, "hub", {{"control_plane", "hosted"}, {"worker_url", ControlURL(0)}});
  json a_status = Status(a);
  const std::string network = a_status.value("network_id", "");
  ASSERT_FALSE(network.empty()) << a_status.dump();
  ASSERT_NE(network, net_.network_id);
  networks_.push_back(network);
  EXPECT_EQ(a_status.value("state", ""), "running");
  EXPECT_EQ(a_status.value("role", ""), "authority") << a_status.dump();

  // The hub's first pass publishes its endpoints, where B's first pass
  // finds them (a later change would wait for the watch's floor).
  ASSERT_TRUE(Eventually(
      [&] {
        const int port = Status(a).value("listen_port", 0);
        auto doc = DocumentOf(a.device_id);
        return port != 0 && doc && doc->find(":" + std::to_string(port)) != std::string::npos;
      },
      20s));

  Answer minted = Post(a, "/invite", json::object());
  ASSERT_EQ(minted.code, 200) << minted.body;
  const json invite = json::parse(minted.body, nullptr, false);
  ASSERT_TRUE(invite.is_object()) << minted.body;
  EXPECT_EQ(invite.value("network_id", ""), network);
  Station& b = EnrolBySocket(1, "berlin",
                             {{"control_plane", "hosted"},
                              {"worker_url", ControlURL(1)},
                              {"network_id", network},
                              {"invite", invite.value("invite", "")}});
  EXPECT_EQ(Status(b).value("role", ""), "member");
  // A hears of B through its watch only after the change floor of its
  // last pass; asked, it syncs at once.
  EXPECT_EQ(Post(a, "/sync-now", json::object()).code, 200);
  ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 60s))
      << Status(a).dump() << "\n"
      << a.daemon->Stderr() << b.daemon->Stderr();
  EXPECT_EQ(Get(0, "berlin.wendle.localhost", "/hello").code, 200);

  // The authority renames B: the network's record and A's front door take
  // the new name.
  Answer renamed = Post(a, "/rename", {{"device_id", b.device_id}, {"name", " munich "}});
  ASSERT_EQ(renamed.code, 200) << renamed.body;
  auto doc = DocumentOf(b.device_id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::parse(*doc).value("name", ""), "munich") << *doc;
  Answer page;
  EXPECT_TRUE(Eventually(
      [&] {
        page = Get(0, "munich.wendle.localhost", "/renamed");
        return page.code == 200;
      },
      30s))
      << page.code << " " << page.body;
  EXPECT_NE(page.body.find("berlin's Wendle\npath: /renamed\n"), std::string::npos) << page.body;

  // The authority revokes B: B's overlay stops, and it says it was revoked.
  Answer revoked = Post(a, "/revoke", {{"device_id", b.device_id}});
  ASSERT_EQ(revoked.code, 200) << revoked.body;
  // B's watch hears of it at once, and its pass waits out the floor; a
  // pass asked for finds it now and ends the overlay before it answers.
  Answer synced = Post(b, "/sync-now", json::object());
  EXPECT_NE(synced.body.find("this device has been revoked from the network"), std::string::npos)
      << synced.body;
  json b_status = Status(b);
  EXPECT_EQ(b_status.value("state", ""), "revoked") << b_status.dump();
  EXPECT_TRUE(b_status["peers"].is_null()) << b_status.dump();
  EXPECT_FALSE(b_status.contains("device_id")) << b_status.dump();
  EXPECT_TRUE(Eventually([&] { return PeerRow(a, b.device_id).is_null(); }, 20s))
      << Status(a).dump();
  // A revoked device cannot act on the network any more.
  EXPECT_EQ(Post(b, "/invite", json::object()).code, 403);

  // B enrols again, founding a network of its own; the revoked one stays
  // saved beside it.
  const std::string old_device = b.device_id;
  Answer again =
      Post(b, "/enroll",
           {{"control_plane", "hosted"}, {"worker_url", ControlURL(1)}, {"device_name", "berlin"}});
  ASSERT_EQ(again.code, 200) << again.body << "\n" << b.daemon->Stderr();
  b_status = Status(b);
  EXPECT_EQ(b_status.value("state", ""), "running") << b_status.dump();
  EXPECT_EQ(b_status.value("role", ""), "authority");
  const std::string second = b_status.value("network_id", "");
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, network);
  EXPECT_NE(b_status.value("device_id", ""), old_device);
  ASSERT_EQ(b_status["saved_networks"].size(), 2u) << b_status.dump();
  for (const auto& n : b_status["saved_networks"]) {
    if (n.value("network_id", "") == network) {
      EXPECT_FALSE(n.value("active", true));
      EXPECT_TRUE(n.value("revoked", false)) << n.dump();
    } else {
      EXPECT_TRUE(n.value("active", false)) << n.dump();
    }
  }
}

}  // namespace
}  // namespace e2e
