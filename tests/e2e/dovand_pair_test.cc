// Two dovand processes, each in a network namespace of its own with a
// Wendle stand-in on its backend port, on a network kept in a (fake)
// GitHub repository. Each was enrolled beforehand with the enrolment
// library into a saved network it resumes at start; from there the
// daemons sync, handshake over the overlay and reach each other's Wendle
// through their local front doors.
//
// The test's own namespace is the router between the two: 10.78.1.0/24
// towards a, 10.78.2.0/24 towards b; the fake GitHub (through a loopback
// bridge in each namespace) and the STUN server listen there.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admission/ledger.h"
#include "testing/child_process.h"
#include "testing/fake_github.h"
#include "testing/fake_stun.h"
#include "testing/loopback_bridge.h"
#include "testing/shell.h"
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
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

struct Station {
  std::string name;
  std::string device_id;
  std::string overlay_ip;
  std::filesystem::path data;
  std::filesystem::path slot;  // the saved network's directory
  std::unique_ptr<ChildProcess> wendle;
  std::unique_ptr<ChildProcess> daemon;
  std::string Socket() const { return (data / "coravel.sock").string(); }
};

class DovandPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto st = wireguard::testing::EnterOwnNetns(); !st) GTEST_SKIP() << st.error().text();
    gh_ = std::make_unique<githubtest::FakeGitHub>();
    gh_->CreateRepo(gh_->login(), kRepo);
    stun_ = std::make_unique<stuntest::FakeStun>("0.0.0.0:0");
    char tmpl[] = "/tmp/dvp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string pid = std::to_string(::getpid());
    for (int i = 0; i < 3; ++i) {
      auto ns = std::make_unique<Netns>("dvpair" + std::string(1, 'a' + i) + pid);
      ASSERT_TRUE(ns->ok()) << ns->error();
      auto linked = nettest::LinkToHere(*ns, "dp" + std::string(1, 'a' + i) + pid,
                                        "10.78." + std::to_string(i + 1));
      ASSERT_TRUE(linked) << linked.error().text();
      bridges_.push_back(std::make_unique<LoopbackBridge>(
          *ns, "127.0.0.1:" + std::to_string(PortOf(gh_->Addr()))));
      ASSERT_NE(bridges_.back()->Port(), 0);
      ns_.push_back(std::move(ns));
    }
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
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

  // Enrols station i under name with the enrolment library (the first one
  // founds the network), then starts its Wendle and its daemon.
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
    EXPECT_FALSE(j.is_discarded()) << out;
    if (!j.is_discarded()) {
      s.device_id = j.value("device_id", "");
      s.overlay_ip = j.value("overlay_ip", "");
      s.slot = s.data / "networks" / j.value("slot", "");
    }
    auto w = ChildProcess::Start({"ip", "netns", "exec", ns_[i]->name(), WENDLE_STANDIN_PATH,
                                  std::to_string(kBackendPort), name});
    EXPECT_TRUE(w);
    s.wendle = std::move(*w);
    EXPECT_TRUE(s.wendle->WaitForStderr("listening", 10s)) << s.wendle->Stderr();
    stations_.push_back(std::move(s));
    AdmitEachOther();
    Start(static_cast<int>(stations_.size()) - 1, i);
    return stations_.back();
  }

  // Every station's admission ledger pins every other station with the key
  // its device document holds (what an administrator's statements would
  // say); the daemons read their ledgers afresh on each pass.
  void AdmitEachOther() {
    for (const Station& s : stations_) {
      auto u = admission::UpdateAdmissions(
          s.slot, [&](admission::AdmissionLedger& l, bool) -> base::Result<bool> {
            for (const Station& other : stations_) {
              if (other.device_id == s.device_id) continue;
              auto doc = gh_->File(gh_->login(), kRepo, "devices/" + other.device_id + ".json");
              if (!doc) return base::Failf("no document of {}", other.device_id);
              l.Pin(other.device_id, json::parse(*doc).value("wg_public_key", ""), other.name,
                    "test", "", "approved", std::chrono::system_clock::now());
            }
            return true;
          });
      EXPECT_FALSE(u.err) << u.err.text();
    }
  }

  // Starts (or restarts) station k's daemon in namespace i.
  void Start(size_t k, int i) {
    Station& s = stations_[k];
    auto d = ChildProcess::Start(
        {"ip", "netns", "exec", ns_[i]->name(), DOVAND_PATH, "-data-dir", s.data.string(),
         "-backend-port", std::to_string(kBackendPort), "-front-door-port",
         std::to_string(kFrontDoorPort), "-no-portmap", "-stun-server",
         "10.78." + std::to_string(i + 1) + ".1:" + std::to_string(stun_->Port()), "-poll-interval",
         "1s", "-stop-drain", "2s"},
        {"CORAVEL_GITHUB_URL=http://127.0.0.1:" + std::to_string(bridges_[i]->Port()),
         "CORAVEL_KEYSTORE=file", "CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9",
         "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9"});
    ASSERT_TRUE(d);
    s.daemon = std::move(*d);
    ASSERT_TRUE(s.daemon->WaitForStderr("serving ", 20s)) << s.daemon->Stderr();
  }

  json Status(const Station& s) {
    auto j = json::parse(
        shelltest::Output("curl -s --max-time 5 --unix-socket " + s.Socket() + " http://d/status"),
        nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }

  // Whether station s holds a live session with the device.
  bool Online(const Station& s, const std::string& device) {
    json st = Status(s);
    if (!st.contains("peers") || !st["peers"].is_array()) return false;
    for (const auto& p : st["peers"]) {
      if (p.value("device_id", "") == device && p.value("online", false)) return true;
    }
    return false;
  }

  // curl on the front door of station s (namespace i) for host, path.
  struct Answer {
    int code = 0;
    std::string body;
  };
  Answer Get(int i, const std::string& host, const std::string& path = "/") {
    std::string out;
    shelltest::Run(In(i, fmt::format("curl -s --max-time 20 -w '\\n%{{http_code}}' -H 'Host: "
                                     "{}:{}' 'http://127.0.0.1:{}{}'",
                                     host, kFrontDoorPort, kFrontDoorPort, path)),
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
  std::vector<Station> stations_;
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

}  // namespace
}  // namespace e2e
