// dovand processes, each in a network namespace of its own with a Wendle
// stand-in on its backend port, on one network whose control plane is a
// fake served from the test's own namespace. Each station is enrolled
// beforehand with the enrolment library (enroll-slot) into a saved network
// it resumes at start, or, started with none, through its control socket
// (EnrolBySocket); from there the daemons sync, handshake over the overlay
// and reach each other's Wendle through their local front doors.
//
// The test's own namespace is the router between the stations: 10.78.1.0/24
// towards the first, 10.78.2.0/24 towards the second, and so on; or, for a
// fixture that sets lan_, one bridge there that every station sits on. The
// control-plane fake (through a loopback bridge in each namespace) and the
// STUN server listen there. A fixture names its control plane: where it
// listens, how enroll-slot enrols into it and what the daemon is told.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/fake_stun.h"
#include "testing/loopback_bridge.h"
#include "testing/shell.h"
#include "tests/e2e/admit_each_other.h"
#include "wireguard/tests/netns.h"

namespace e2e {

using namespace std::chrono_literals;
using childtest::ChildProcess;
using nettest::LoopbackBridge;
using nettest::PortOf;
using wireguard::testing::Netns;
using json = nlohmann::json;

inline constexpr int kBackendPort = 8080;
inline constexpr int kFrontDoorPort = 3737;

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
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
  std::string address;  // on its link
  std::filesystem::path data;
  std::filesystem::path slot;  // the saved network's directory
  std::unique_ptr<ChildProcess> wendle;
  std::unique_ptr<ChildProcess> daemon;
  std::string Socket() const { return (data / "coravel.sock").string(); }
};

class DovandStations : public ::testing::Test {
 protected:
  // An answer of curl: its status and body.
  struct Answer {
    int code = 0;
    std::string body;
  };

  // tag: two letters that keep this fixture's namespaces and links apart
  // from another's running at the same time.
  explicit DovandStations(std::string tag) : tag_(std::move(tag)) {}

  // The control plane's loopback address in the test's namespace
  // ("127.0.0.1:<port>"), started on the first call.
  virtual std::string ControlPlaneAddr() = 0;
  // enroll-slot's flags naming the control plane for the station in
  // namespace i, reached there at control_url.
  virtual std::vector<std::string> EnrolFlags(int i, const std::string& control_url) = 0;
  // The daemon's environment for the control plane at control_url.
  virtual std::vector<std::string> DaemonEnv(const std::string& control_url) = 0;
  // The device's document as the control plane holds it, if any.
  virtual std::optional<std::string> DocumentOf(const std::string& device_id) = 0;
  // Extra daemon flags.
  virtual std::vector<std::string> DaemonFlags() { return {}; }
  // Station i's address on its link.
  virtual std::string StationIP(int i) {
    return lan_.empty() ? fmt::format("10.78.{}.2", i + 1) : fmt::format("{}.{}", lan_, i + 2);
  }
  // The test's namespace as station i reaches it.
  std::string Router(int i) const {
    return lan_.empty() ? fmt::format("10.78.{}.1", i + 1) : lan_ + ".1";
  }
  // The STUN server station i is given.
  virtual std::string StunServer(int i) { return fmt::format("{}:{}", Router(i), stun_->Port()); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto st = wireguard::testing::EnterOwnNetns(); !st) GTEST_SKIP() << st.error().text();
    const std::string control = ControlPlaneAddr();
    ASSERT_FALSE(control.empty());
    stun_ = std::make_unique<stuntest::FakeStun>("0.0.0.0:0");
    char tmpl[] = "/tmp/dvs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string pid = std::to_string(::getpid());
    const std::string bridge = "br" + tag_ + pid;
    std::string out;
    if (!lan_.empty()) {
      for (const std::string& cmd :
           {"ip link add " + bridge + " type bridge",
            "ip addr add " + Router(0) + "/24 dev " + bridge, "ip link set " + bridge + " up"})
        ASSERT_TRUE(shelltest::Run(cmd, &out)) << cmd << ": " << out;
    }
    for (int i = 0; i < namespaces_; ++i) {
      const std::string letter(1, 'a' + i);
      auto ns = std::make_unique<Netns>("dv" + tag_ + letter + pid);
      ASSERT_TRUE(ns->ok()) << ns->error();
      const std::string here = tag_ + letter + pid;
      if (lan_.empty()) {
        auto linked = nettest::LinkToHere(*ns, here, fmt::format("10.78.{}", i + 1));
        ASSERT_TRUE(linked) << linked.error().text();
      } else {
        std::vector<std::string> cmds = {
            "ip link add " + here + " type veth peer name eth0 netns " + ns->name(),
            "ip link set " + here + " master " + bridge, "ip link set " + here + " up",
            ns->Exec("ip addr add " + StationIP(i) + "/24 dev eth0"),
            ns->Exec("ip link set eth0 up")};
        if (lan_default_route_) cmds.push_back(ns->Exec("ip route add default via " + Router(i)));
        for (const std::string& cmd : cmds)
          ASSERT_TRUE(shelltest::Run(cmd, &out)) << cmd << ": " << out;
      }
      bridges_.push_back(std::make_unique<LoopbackBridge>(*ns, control));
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
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string In(int i, const std::string& cmd) const { return ns_[i]->Exec(cmd); }
  // The control plane as the station in namespace i reaches it.
  std::string ControlURL(int i) const {
    return "http://127.0.0.1:" + std::to_string(bridges_[i]->Port());
  }

  // Enrols station i under name with the enrolment library, then starts
  // its Wendle and its daemon (with extra flags).
  Station& Bring(int i, const std::string& name, const std::vector<std::string>& extra = {}) {
    Station& s = Enrol(i, name);
    Start(stations_.size() - 1, i, extra);
    return s;
  }

  // Enrols station i under name and starts its Wendle; its daemon is
  // started with Start.
  Station& Enrol(int i, const std::string& name) {
    Station s;
    s.name = name;
    s.data = dir_ / name;
    s.address = StationIP(i);
    std::string cmd =
        fmt::format("{} -data-dir {} -name {} -backend-port {} -front-door-port {}",
                    ENROLL_SLOT_PATH, s.data.string(), name, kBackendPort, front_door_port_);
    for (const std::string& f : EnrolFlags(i, ControlURL(i))) cmd += " " + f;
    std::string out;
    EXPECT_TRUE(shelltest::Run(In(i, cmd), &out)) << out;
    auto j = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    if (!j.is_discarded()) {
      s.device_id = j.value("device_id", "");
      s.overlay_ip = j.value("overlay_ip", "");
      s.slot = s.data / "networks" / j.value("slot", "");
    }
    StartWendle(i, s);
    stations_.push_back(std::move(s));
    AdmitEachOther();
    return stations_.back();
  }

  // Starts station i's Wendle and a daemon that holds no network yet, then
  // enrols it through its control socket as a person would (POST /enroll
  // with body; "device_name" is the station's name unless body gives one).
  // The station's ids come from its status once the enrolment is answered;
  // the answer is left in *answer.
  Station& EnrolBySocket(int i, const std::string& name, json body, Answer* answer = nullptr) {
    Station s;
    s.name = name;
    s.data = dir_ / name;
    s.address = StationIP(i);
    StartWendle(i, s);
    stations_.push_back(std::move(s));
    Start(stations_.size() - 1, i);
    Station& st = stations_.back();
    if (!body.contains("device_name")) body["device_name"] = name;
    Answer a = Post(st, "/enroll", body);
    EXPECT_EQ(a.code, 200) << a.body << "\n" << st.daemon->Stderr();
    if (a.code == 200) Learn(st);
    if (answer) *answer = a;
    return st;
  }

  // Reads station s's device id, overlay address and active saved network
  // from its status, and pins it in every station's admission ledger.
  void Learn(Station& s) {
    json st = Status(s);
    s.device_id = st.value("device_id", "");
    s.overlay_ip = st.value("overlay_ip", "");
    s.slot.clear();
    for (const auto& n : st.value("saved_networks", json::array())) {
      if (n.value("active", false)) s.slot = s.data / "networks" / n.value("id", "");
    }
    EXPECT_FALSE(s.device_id.empty()) << st.dump();
    EXPECT_FALSE(s.slot.empty()) << st.dump();
    AdmitEachOther();
  }

  // curl on station s's control socket: method path with a JSON body.
  Answer Post(const Station& s, const std::string& path, const json& body,
              const std::string& method = "POST") {
    const std::filesystem::path file = dir_ / (s.name + "-body.json");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body.dump();
    std::string out;
    shelltest::Run(fmt::format("curl -s --max-time 60 -w '\\n%{{http_code}}' -X {} --unix-socket "
                               "{} --data-binary @{} 'http://d{}'",
                               method, s.Socket(), file.string(), path),
                   &out);
    return AnswerOf(out);
  }

  // Station s's Wendle in namespace i, unless the fixture runs none.
  void StartWendle(int i, Station& s) {
    if (!wendle_) return;
    auto w = ChildProcess::Start({"ip", "netns", "exec", ns_[i]->name(), WENDLE_STANDIN_PATH,
                                  std::to_string(kBackendPort), s.name});
    EXPECT_TRUE(w);
    if (!w) return;
    s.wendle = std::move(*w);
    EXPECT_TRUE(s.wendle->WaitForStderr("listening", 10s)) << s.wendle->Stderr();
  }

  // Every station's admission ledger pins every other station.
  void AdmitEachOther() {
    std::vector<Enrolled> all;
    for (const Station& s : stations_) all.push_back({s.device_id, s.name, s.slot});
    e2e::AdmitEachOther(all, [this](const std::string& id) { return DocumentOf(id); });
  }

  // Starts (or restarts) station k's daemon in namespace i, with extra
  // flags.
  void Start(size_t k, int i, const std::vector<std::string>& extra = {}) {
    Station& s = stations_[k];
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     ns_[i]->name(),
                                     DOVAND_PATH,
                                     "-data-dir",
                                     s.data.string(),
                                     "-backend-port",
                                     std::to_string(kBackendPort),
                                     "-front-door-port",
                                     std::to_string(front_door_port_),
                                     "-no-portmap",
                                     "-stun-server",
                                     StunServer(i),
                                     "-poll-interval",
                                     "1s",
                                     "-stop-drain",
                                     "2s"};
    for (const std::string& f : DaemonFlags()) argv.push_back(f);
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = DaemonEnv(ControlURL(i));
    env.push_back("CORAVEL_KEYSTORE=file");
    auto d = ChildProcess::Start(argv, env);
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

  // Station s's row of the device in its status, or null.
  json PeerRow(const Station& s, const std::string& device) {
    json st = Status(s);
    if (!st.contains("peers") || !st["peers"].is_array()) return nullptr;
    for (const auto& p : st["peers"]) {
      if (p.value("device_id", "") == device) return p;
    }
    return nullptr;
  }

  // The tier station s gives the device ("" without a row).
  std::string TierOf(const Station& s, const std::string& device) {
    json p = PeerRow(s, device);
    return p.is_object() ? p.value("tier", "") : "";
  }

  // Whether station s holds a live session with the device.
  bool Online(const Station& s, const std::string& device) {
    json p = PeerRow(s, device);
    return p.is_object() && p.value("online", false);
  }

  // curl on the front door of station s (namespace i) for host, path.
  Answer Get(int i, const std::string& host, const std::string& path = "/") {
    std::string out;
    shelltest::Run(In(i, fmt::format("curl -s --max-time 20 -w '\\n%{{http_code}}' -H 'Host: "
                                     "{}:{}' 'http://127.0.0.1:{}{}'",
                                     host, kFrontDoorPort, kFrontDoorPort, path)),
                   &out);
    return AnswerOf(out);
  }

  // curl's output with -w '\n%{http_code}' as an answer.
  static Answer AnswerOf(const std::string& out) {
    Answer a;
    size_t nl = out.rfind('\n');
    if (nl != std::string::npos) {
      a.code = std::atoi(out.c_str() + nl + 1);
      a.body = out.substr(0, nl);
    }
    return a;
  }

  std::string tag_;
  // Set by a fixture's constructor: how many station namespaces there are;
  // the first three parts of the /24 one bridge spans ("" a routed link
  // for each station), and whether its stations route through the test's
  // namespace; the front door's port (0 none); whether each station runs
  // a Wendle stand-in.
  int namespaces_ = 3;
  std::string lan_;
  bool lan_default_route_ = true;
  int front_door_port_ = kFrontDoorPort;
  bool wendle_ = true;
  std::string poll_interval_ = "1s";  // the daemons' -poll-interval
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Netns>> ns_;
  std::vector<std::unique_ptr<LoopbackBridge>> bridges_;
  std::unique_ptr<stuntest::FakeStun> stun_;
  std::vector<Station> stations_;
};

}  // namespace e2e
