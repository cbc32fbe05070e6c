// Two dovand processes on one LAN find each other by multicast DNS alone.
//
// The test's own namespace holds a bridge, 198.18.79.0/24 (not a private
// range, so no device publishes it as a LAN endpoint), with one station
// namespace on each of two ports. No STUN server answers, so the device
// documents carry no endpoint at all: the only way a station learns where
// the other's WireGuard socket is, is the other's multicast-DNS answer to
// its browse. The test itself also queries on the bridge, to see what a
// station announces before and after its UDP port moves.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lansd/constants.h"
#include "lansd/messages.h"
#include "lansd/socket.h"
#include "netio/kernel.h"
#include "testing/child_process.h"
#include "testing/fake_github.h"
#include "testing/loopback_bridge.h"
#include "testing/shell.h"
#include "tests/e2e/admit_each_other.h"
#include "wireguard/tests/netns.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using childtest::ChildProcess;
using nettest::LoopbackBridge;
using nettest::PortOf;
using wireguard::testing::Netns;
using json = nlohmann::json;

constexpr const char* kRepo = "wendle-network";
constexpr int kBackendPort = 8080;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

struct Station {
  std::string name;
  std::string device_id;
  std::string lan_ip;
  std::filesystem::path data;
  std::unique_ptr<ChildProcess> daemon;
  std::string Socket() const { return (data / "coravel.sock").string(); }
};

class LanDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto st = wireguard::testing::EnterOwnNetns(); !st) GTEST_SKIP() << st.error().text();
    gh_ = std::make_unique<githubtest::FakeGitHub>();
    gh_->CreateRepo(gh_->login(), kRepo);
    char tmpl[] = "/tmp/dvl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pid_ = std::to_string(::getpid());
    const std::string bridge = "lb" + pid_;
    Sh("ip link add " + bridge + " type bridge");
    Sh("ip addr add 198.18.79.1/24 dev " + bridge);
    Sh("ip link set " + bridge + " up");
    for (int i = 0; i < 2; ++i) {
      auto ns = std::make_unique<Netns>("dvlan" + std::string(1, 'a' + i) + pid_);
      ASSERT_TRUE(ns->ok()) << ns->error();
      const std::string port = "lp" + std::string(1, 'a' + i) + pid_;
      Sh("ip link add " + port + " type veth peer name eth0 netns " + ns->name());
      Sh("ip link set " + port + " master " + bridge);
      Sh("ip link set " + port + " up");
      Sh(ns->Exec(fmt::format("ip addr add 198.18.79.{}/24 dev eth0", 10 + 10 * i)));
      Sh(ns->Exec("ip link set eth0 up"));
      bridges_.push_back(std::make_unique<LoopbackBridge>(
          *ns, "127.0.0.1:" + std::to_string(PortOf(gh_->Addr()))));
      ASSERT_NE(bridges_.back()->Port(), 0);
      ns_.push_back(std::move(ns));
    }
  }

  void TearDown() override {
    for (auto& s : stations_) {
      if (s.daemon) {
        s.daemon->Signal(SIGTERM);
        (void)s.daemon->Wait(10s);
      }
    }
    stations_.clear();
    bridges_.clear();
    gh_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Sh(const std::string& cmd) {
    std::string out;
    ASSERT_TRUE(shelltest::Run(cmd, &out)) << cmd << ": " << out;
  }

  // Enrols a station in namespace i (the first founds the network) and
  // starts its daemon with the extra flags.
  Station& Bring(int i, const std::string& name, std::vector<std::string> extra = {}) {
    Station s;
    s.name = name;
    s.data = dir_ / name;
    s.lan_ip = fmt::format("198.18.79.{}", 10 + 10 * i);
    std::string out;
    const std::string cmd = ns_[i]->Exec(fmt::format(
        "{} -data-dir {} -github-url http://127.0.0.1:{} -token {} -owner {} -repo {} -name {} "
        "-backend-port {} -front-door-port 0",
        ENROLL_SLOT_PATH, s.data.string(), bridges_[i]->Port(), gh_->token(), gh_->login(), kRepo,
        name, kBackendPort));
    EXPECT_TRUE(shelltest::Run(cmd, &out)) << out;
    auto j = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    std::filesystem::path slot;
    if (!j.is_discarded()) {
      s.device_id = j.value("device_id", "");
      slot = s.data / "networks" / j.value("slot", "");
    }
    enrolled_.push_back({s.device_id, name, slot});
    AdmitEachOther(enrolled_, [this](const std::string& id) {
      return gh_->File(gh_->login(), kRepo, "devices/" + id + ".json");
    });
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     ns_[i]->name(),
                                     DOVAND_PATH,
                                     "-data-dir",
                                     s.data.string(),
                                     "-backend-port",
                                     std::to_string(kBackendPort),
                                     "-front-door-port",
                                     "0",
                                     "-no-portmap",
                                     "-stun-server",
                                     "127.0.0.1:9",
                                     "-poll-interval",
                                     "1s",
                                     "-stop-drain",
                                     "2s"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = ChildProcess::Start(
        args, {"CORAVEL_GITHUB_URL=http://127.0.0.1:" + std::to_string(bridges_[i]->Port()),
               "CORAVEL_KEYSTORE=file", "CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9",
               "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9"});
    EXPECT_TRUE(d);
    if (d) s.daemon = std::move(*d);
    stations_.push_back(std::move(s));
    Station& st = stations_.back();
    EXPECT_TRUE(st.daemon && st.daemon->WaitForStderr("serving ", 20s))
        << (st.daemon ? st.daemon->Stderr() : "");
    return st;
  }

  json Status(const Station& s) {
    auto j = json::parse(
        shelltest::Output("curl -s --max-time 5 --unix-socket " + s.Socket() + " http://d/status"),
        nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }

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

  std::filesystem::path dir_;
  std::string pid_;
  std::vector<std::unique_ptr<Netns>> ns_;
  std::vector<std::unique_ptr<LoopbackBridge>> bridges_;
  std::unique_ptr<githubtest::FakeGitHub> gh_;
  std::vector<Enrolled> enrolled_;
  std::vector<Station> stations_;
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
           p.value("endpoint", "") == fmt::format("{}:{}", to.lan_ip, port) &&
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
