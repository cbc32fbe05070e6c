// Two dovand processes on one LAN: each in a network namespace of its own,
// both linked to one bridge in the test's namespace (10.79.0.0/24), on a
// network kept in a (fake) GitHub repository. Once the lane proves, A's
// front door and its loopback proxy reach B's Wendle over kernel TCP to
// B's LAN door; with B's door port blocked they fall back to the overlay,
// and come back to the lane when it opens again.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/fake_github.h"
#include "testing/fake_stun.h"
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
constexpr int kFrontDoorPort = 3737;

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
  std::filesystem::path data;
  std::unique_ptr<ChildProcess> wendle;
  std::unique_ptr<ChildProcess> daemon;
  std::string Socket() const { return (data / "coravel.sock").string(); }
};

class LANLane : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto st = wireguard::testing::EnterOwnNetns(); !st) GTEST_SKIP() << st.error().text();
    gh_ = std::make_unique<githubtest::FakeGitHub>();
    gh_->CreateRepo(gh_->login(), kRepo);
    stun_ = std::make_unique<stuntest::FakeStun>("0.0.0.0:0");
    char tmpl[] = "/tmp/dvl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string pid = std::to_string(::getpid());
    const std::string br = "lbr" + pid;
    std::string out;
    for (const std::string& cmd :
         {"ip link add " + br + " type bridge", "ip addr add 10.79.0.1/24 dev " + br,
          "ip link set " + br + " up"})
      ASSERT_TRUE(shelltest::Run(cmd, &out)) << cmd << ": " << out;
    for (int i = 0; i < 2; ++i) {
      auto ns = std::make_unique<Netns>("dvlan" + std::string(1, 'a' + i) + pid);
      ASSERT_TRUE(ns->ok()) << ns->error();
      const std::string here = "dl" + std::string(1, 'a' + i) + pid;
      const std::string ip = "10.79.0." + std::to_string(i + 2);
      for (const std::string& cmd :
           {"ip link add " + here + " type veth peer name eth0 netns " + ns->name(),
            "ip link set " + here + " master " + br, "ip link set " + here + " up",
            ns->Exec("ip addr add " + ip + "/24 dev eth0"), ns->Exec("ip link set eth0 up"),
            ns->Exec("ip route add default via 10.79.0.1")})
        ASSERT_TRUE(shelltest::Run(cmd, &out)) << cmd << ": " << out;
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
      if (s.wendle) {
        s.wendle->Signal(SIGTERM);
        (void)s.wendle->Wait(5s);
      }
    }
    stations_.clear();
    bridges_.clear();
    stun_.reset();
    gh_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string In(int i, const std::string& cmd) const { return ns_[i]->Exec(cmd); }

  Station& Bring(int i, const std::string& name) {
    Station s;
    s.name = name;
    s.data = dir_ / name;
    std::string out;
    const std::string cmd = In(
        i, fmt::format("{} -data-dir {} -github-url http://127.0.0.1:{} -token {} -owner {} -repo "
                       "{} -name {} -backend-port {} -front-door-port {}",
                       ENROLL_SLOT_PATH, s.data.string(), bridges_[i]->Port(), gh_->token(),
                       gh_->login(), kRepo, name, kBackendPort, kFrontDoorPort));
    EXPECT_TRUE(shelltest::Run(cmd, &out)) << out;
    auto j = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    std::filesystem::path slot;
    if (!j.is_discarded()) {
      s.device_id = j.value("device_id", "");
      slot = s.data / "networks" / j.value("slot", "");
    }
    enrolled_.push_back({s.device_id, name, slot});
    AdmitEachOther(enrolled_, [this](const std::string& id) {
      return gh_->File(gh_->login(), kRepo, "devices/" + id + ".json");
    });
    auto w = ChildProcess::Start({"ip", "netns", "exec", ns_[i]->name(), WENDLE_STANDIN_PATH,
                                  std::to_string(kBackendPort), name});
    EXPECT_TRUE(w);
    s.wendle = std::move(*w);
    EXPECT_TRUE(s.wendle->WaitForStderr("listening", 10s)) << s.wendle->Stderr();
    auto d = ChildProcess::Start(
        {"ip", "netns", "exec", ns_[i]->name(), DOVAND_PATH, "-data-dir", s.data.string(),
         "-backend-port", std::to_string(kBackendPort), "-front-door-port",
         std::to_string(kFrontDoorPort), "-no-portmap", "-stun-server",
         "10.79.0.1:" + std::to_string(stun_->Port()), "-poll-interval", "1s", "-stop-drain", "2s"},
        {"CORAVEL_GITHUB_URL=http://127.0.0.1:" + std::to_string(bridges_[i]->Port()),
         "CORAVEL_KEYSTORE=file", "CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9",
         "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9"});
    EXPECT_TRUE(d);
    s.daemon = std::move(*d);
    EXPECT_TRUE(s.daemon->WaitForStderr("serving ", 20s)) << s.daemon->Stderr();
    stations_.push_back(std::move(s));
    return stations_.back();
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

  struct Answer {
    int code = 0;
    std::string body;
  };
  // curl in namespace i to url, with host when given.
  Answer Curl(int i, const std::string& url, const std::string& host = "") {
    std::string out;
    shelltest::Run(In(i, fmt::format("curl -s --max-time 20 -w '\\n%{{http_code}}' {} '{}'",
                                     host.empty() ? "" : "-H 'Host: " + host + "'", url)),
                   &out);
    Answer a;
    size_t nl = out.rfind('\n');
    if (nl != std::string::npos) {
      a.code = std::atoi(out.c_str() + nl + 1);
      a.body = out.substr(0, nl);
    }
    return a;
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Netns>> ns_;
  std::vector<std::unique_ptr<LoopbackBridge>> bridges_;
  std::unique_ptr<githubtest::FakeGitHub> gh_;
  std::unique_ptr<stuntest::FakeStun> stun_;
  std::vector<Enrolled> enrolled_;
  std::vector<Station> stations_;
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
