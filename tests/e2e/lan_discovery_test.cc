// Two dovand processes on one LAN find each other by multicast DNS alone.
//
// The test's own namespace holds a bridge, 198.18.79.0/24 (not a private
// range, so no device publishes it as a LAN endpoint), with one station
// namespace on each of two ports. No STUN server answers, so the device
// documents carry no endpoint at all: the only way a station learns where
// the other's WireGuard socket is, is the other's multicast-DNS answer to
// its browse. The test itself also queries on the bridge, to see what a
// station announces before and after its UDP port moves.
#include <thread>

#include "lansd/constants.h"
#include "lansd/messages.h"
#include "lansd/socket.h"
#include "netio/kernel.h"
#include "tests/e2e/dovand_github.h"

namespace e2e {
namespace {

class LanDiscovery : public DovandGitHub {
 protected:
  // No STUN server answers, no front door and no Wendle: the stations
  // have nothing but the browse to find each other by.
  LanDiscovery() : DovandGitHub("ld") {
    namespaces_ = 2;
    lan_ = "198.18.79";
    lan_default_route_ = false;
    front_door_port_ = 0;
    wendle_ = false;
  }
  std::string StationIP(int i) override { return fmt::format("198.18.79.{}", 10 + 10 * i); }
  std::string StunServer(int) override { return "127.0.0.1:9"; }

  json PeerOf(const Station& s, const std::string& device) {
    json st = Status(s);
    if (st.contains("peers") && st["peers"].is_array()) {
      for (const auto& p : st["peers"]) {
        if (p.value("device_id", "") == device) return p;
      }
    }
    return json::object();
  }

  json DeviceDocument(const Station& s) {
    auto text = gh_->File(gh_->login(), kRepo, "devices/" + s.device_id + ".json");
    if (!text) return json::object();
    auto j = json::parse(*text, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
};

TEST_F(LanDiscovery, TwoStationsOnOneLANFindEachOtherByMulticastDNSAlone) {
  stations_.reserve(2);
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  ASSERT_FALSE(a.device_id.empty());
  ASSERT_FALSE(b.device_id.empty());

  // Each dials the other at the address its multicast-DNS answer came
  // from, with its WireGuard port, and the syncer calls that path the
  // same network: the endpoint is exactly the sighting.
  auto reached = [&](const Station& from, const Station& to) {
    json p = PeerOf(from, to.device_id);
    const int port = Status(to).value("listen_port", 0);
    return p.value("online", false) && port != 0 &&
           p.value("endpoint", "") == fmt::format("{}:{}", to.address, port) &&
           p.value("tier", "") == "same-network";
  };
  EXPECT_TRUE(Eventually([&] { return reached(a, b) && reached(b, a); }, 90s))
      << Status(a).dump() << "\n"
      << Status(b).dump() << "\n"
      << a.daemon->Stderr() << b.daemon->Stderr();

  // Nothing else told them: neither device document holds an endpoint.
  for (const Station* s : {&a, &b}) {
    json doc = DeviceDocument(*s);
    ASSERT_TRUE(doc.contains("endpoints")) << doc.dump();
    EXPECT_TRUE(doc["endpoints"].value("lan", json::array()).empty()) << doc.dump();
    EXPECT_TRUE(doc["endpoints"].value("observed", json::array()).empty()) << doc.dump();
  }
}

// The ports announced for device on the bridge after one query of ours,
// gathered for the given time.
std::vector<int> AnnouncedPorts(lansd::Socket& sock, const std::string& device,
                                std::chrono::milliseconds listen) {
  auto query = lansd::buildQuery();
  EXPECT_TRUE(query);
  EXPECT_TRUE(sock.send(*query));
  std::vector<int> ports;
  std::vector<uint8_t> buf(lansd::kMaxMessage);
  const auto until = std::chrono::steady_clock::now() + listen;
  // The caller wakes a read still waiting at the end.
  while (std::chrono::steady_clock::now() < until) {
    auto got = sock.read(buf);
    if (!got) break;
    auto answers = lansd::parseAnswers({buf.data(), got->size}, got->source);
    if (!answers) continue;
    for (const auto& a : *answers) {
      if (a.found.DeviceID == device) ports.push_back(a.found.AddrPort.port());
    }
  }
  return ports;
}

TEST_F(LanDiscovery, APortMoveIsAdvertisedUnderTheNewGeneration) {
  stations_.reserve(1);
  // b's home UDP port is held when it starts: it runs on a fallback port.
  const int home = 40000 + static_cast<int>(::getpid() % 5000);
  std::shared_ptr<netio::UDPConn> squatter;
  ASSERT_TRUE(ns_[1]->Inside([&] {
    auto c = netio::ListenUDP("udp4", fmt::format(":{}", home));
    if (c) squatter = *c;
  }));
  ASSERT_NE(squatter, nullptr);
  Station& b = Bring(1, "berlin", {"-listen-port", std::to_string(home)});
  int fallback = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        fallback = Status(b).value("listen_port", 0);
        return fallback != 0;
      },
      20s));
  ASSERT_NE(fallback, home);

  // A querier of our own on the bridge, its reads bounded by a deadline.
  auto sock = lansd::Socket::open(std::nullopt);
  ASSERT_TRUE(sock) << sock.error().text();
  auto ask = [&](std::chrono::milliseconds listen) {
    // Past the responder's one-answer-a-second gate.
    std::this_thread::sleep_for(1100ms);
    std::vector<int> ports;
    std::thread reader([&] { ports = AnnouncedPorts(**sock, b.device_id, listen); });
    std::this_thread::sleep_for(listen + 100ms);
    (void)(**sock).send(std::vector<uint8_t>{0});  // wakes a read still waiting
    reader.join();
    return ports;
  };
  EXPECT_TRUE(Eventually([&] { return ask(500ms) == std::vector<int>{fallback}; }, 20s))
      << b.daemon->Stderr();

  // The port frees; within the reclaim period b moves home and answers
  // for the home port alone: the advertiser of the old port went with its
  // generation.
  ASSERT_TRUE(squatter->Close());
  ASSERT_TRUE(b.daemon->WaitForStderr("back on the home UDP port", 45s)) << b.daemon->Stderr();
  EXPECT_EQ(Status(b).value("listen_port", 0), home);
  std::vector<int> heard;
  for (int i = 0; i < 3; ++i) {
    auto ports = ask(500ms);
    heard.insert(heard.end(), ports.begin(), ports.end());
  }
  ASSERT_FALSE(heard.empty()) << b.daemon->Stderr();
  for (int port : heard) EXPECT_EQ(port, home);
}

}  // namespace
}  // namespace e2e
