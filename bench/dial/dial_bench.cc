// Bulk copies to another station's port 22 through `dovand dial` (the ssh
// proxy command's road), against the same copies over the overlay without
// it (the engine's loopback proxy of another ingress port of the same
// station, served by the same bulk server), in one run.
//
// The set-up is the end-to-end tests': the benchmark's own namespace is the
// router between two namespaces (10.81.1.0/24 towards a, 10.81.2.0/24
// towards b) and holds a fake GitHub (reached through a loopback bridge in
// each namespace) and a STUN server. Each namespace runs a real dovand
// (a founds the network, b joins, with -ingress-port 2022); b opens its
// ssh door, and a bulk server listens on b's 127.0.0.1:22 and :2022:
//
//   ours       the benchmark's socket -> `dovand dial` in a (standard input
//              and output) -> a's control socket, dial stream -> a's engine,
//              WireGuard over UDP, b's engine -> b's ssh door -> 127.0.0.1:22
//   reference  the benchmark's TCP connection in a -> a's loopback proxy of
//              b:2022 -> a's engine, WireGuard over UDP, b's engine -> b's
//              ingress door -> 127.0.0.1:2022
//
// Each copy moves kBytes one way: "d" asks the server for them, "u" sends
// them and reads back the count the server received. The client is the
// same code on both roads. Rounds alternate between the roads; figures are
// medians over the rounds.
//
//   build/release/bench/dial/dial_bench
//
// Needs root and ip.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/common/stations.h"
#include "netio/kernel.h"
#include "testing/fake_github.h"
#include "testing/fake_stun.h"
#include "testing/loopback_bridge.h"
#include "tests/e2e/admit_each_other.h"
#include "wireguard/tests/netns.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using benchrig::Eventually;
using benchrig::Median;
using benchrig::Online;
using benchrig::ReadFile;
using benchrig::Station;
namespace wgt = wireguard::testing;

constexpr const char* kRepo = "dial-network";
// The port the reference road reaches: engines proxy every ingress port of
// a peer but 22, whose road is the dial stream.
constexpr int kReferencePort = 2022;
constexpr int kRounds = 5;
constexpr int64_t kBytes = 128 << 20;
constexpr size_t kChunk = 64 << 10;

// The bulk server on one of b's loopback ports: "d" sends kBytes and
// closes; "u" reads to the end and answers the count as 8 bytes.
class BulkServer {
 public:
  base::Status Start(const wgt::Netns& ns, int port) {
    base::Status st = base::Ok();
    ns.Inside([&] {
      auto l = netio::Listen("tcp", fmt::format("127.0.0.1:{}", port));
      if (!l)
        st = base::Fail(l.error());
      else
        l_ = *l;
    });
    if (!st) return st;
    accept_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([c = *c] { Serve(*c); });
      }
    });
    return base::Ok();
  }
  ~BulkServer() {
    if (l_) (void)l_->Close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }

 private:
  static void Serve(netio::Conn& c) {
    char what = 0;
    if (!netio::ReadFull(c, &what, 1)) return (void)c.Close();
    std::vector<char> buf(kChunk, 'x');
    if (what == 'd') {
      for (int64_t left = kBytes; left > 0; left -= static_cast<int64_t>(kChunk)) {
        if (!c.Write(buf.data(), std::min<int64_t>(left, kChunk))) break;
      }
    } else {
      int64_t got = 0;
      for (;;) {
        auto n = c.Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        got += static_cast<int64_t>(*n);
      }
      (void)c.Write(&got, sizeof got);
    }
    (void)c.Close();
  }

  std::shared_ptr<netio::Listener> l_;
  std::thread accept_;
  std::mutex mu_;  // guards conns_
  std::vector<std::thread> conns_;
};

// One copy on c; bytes per second, or an error.
base::Result<double> Copy(netio::Conn& c, char what) {
  std::vector<char> buf(kChunk, 'y');
  const auto started = std::chrono::steady_clock::now();
  if (!c.Write(&what, 1)) return base::Failf("write the request");
  int64_t moved = 0;
  if (what == 'd') {
    for (;;) {
      auto n = c.Read(buf.data(), buf.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      moved += static_cast<int64_t>(*n);
    }
  } else {
    for (int64_t left = kBytes; left > 0; left -= static_cast<int64_t>(kChunk)) {
      if (auto w = c.Write(buf.data(), std::min<int64_t>(left, kChunk)); !w)
        return base::Fail(w.error());
    }
    if (auto st = dynamic_cast<netio::HalfCloser&>(c).CloseWrite(); !st)
      return base::Fail(st.error());
    if (auto st = netio::ReadFull(c, &moved, sizeof moved); !st) return base::Fail(st.error());
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (moved != kBytes) return base::Failf("{} bytes arrived of {}", moved, kBytes);
  return static_cast<double>(kBytes) / secs;
}

class Rig {
 public:
  ~Rig() {
    servers_.clear();
    for (auto& s : stations_) s.Stop();
    stations_.clear();
    bridges_.clear();
    stun_.reset();
    gh_.reset();
    ns_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  base::Status Up() {
    if (::geteuid() != 0) return base::Failf("needs root for network namespaces");
    if (auto st = wgt::EnterOwnNetns(); !st) return st;
    gh_ = std::make_unique<githubtest::FakeGitHub>();
    gh_->CreateRepo(gh_->login(), kRepo);
    stun_ = std::make_unique<stuntest::FakeStun>("0.0.0.0:0");
    char tmpl[] = "/tmp/dlb-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Failf("mkdtemp");
    dir_ = tmpl;
    const std::string pid = std::to_string(::getpid());
    for (int i = 0; i < 2; ++i) {
      const std::string letter(1, static_cast<char>('a' + i));
      auto ns = std::make_unique<wgt::Netns>("dlb" + letter + pid);
      if (!ns->ok()) return base::Failf("netns: {}", ns->error());
      if (auto st = nettest::LinkToHere(*ns, "dl" + letter + pid, Net(i)); !st) return st;
      bridges_.push_back(std::make_unique<nettest::LoopbackBridge>(
          *ns, "127.0.0.1:" + std::to_string(nettest::PortOf(gh_->Addr()))));
      if (bridges_.back()->Port() == 0) return base::Failf("loopback bridge in {}", ns->name());
      ns_.push_back(std::move(ns));
    }
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    stations_.reserve(2);
    if (auto st = Bring(0, "hub"); !st) return st;
    if (auto st = Bring(1, "berlin"); !st) return st;
    const Station &a = stations_[0], &b = stations_[1];
    // Each ledger pins the other station, as an administrator would.
    std::vector<e2e::Enrolled> enrolled;
    for (const Station& s : stations_) {
      for (const auto& slot : std::filesystem::directory_iterator(s.data / "networks"))
        enrolled.push_back({s.device_id, s.name, slot.path()});
    }
    e2e::AdmitEachOther(enrolled, [this](const std::string& id) {
      return gh_->File(gh_->login(), kRepo, "devices/" + id + ".json");
    });
    if (!Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 90s))
      return base::Failf("no handshake: {}\n{}", ReadFile(a.Log()), ReadFile(b.Log()));
    b_ip_ = benchrig::PeerRow(a, b.device_id).value("overlay_ip", "");

    for (int port : {22, kReferencePort}) {
      servers_.push_back(std::make_unique<BulkServer>());
      if (auto st = servers_.back()->Start(*ns_[1], port); !st) return st;
    }
    const std::string door =
        shelltest::Output("curl -s --max-time 30 --unix-socket " + b.Socket() +
                          " -X POST -d '{\"open\":true,\"seconds\":3600}' http://d/ssh-door");
    if (door.find("\"open\":true") == std::string::npos)
      return base::Failf("b's ssh door: {}", door);
    // a's engine proxies b's reference port.
    const std::string ingress = "curl -s --max-time 5 --unix-socket " + a.Socket() +
                                " 'http://d/peer-ingress?device=" + b.device_id +
                                fmt::format("&port={}'", kReferencePort);
    std::string answer;
    if (!Eventually(
            [&] {
              answer = shelltest::Output(ingress);
              auto j = nlohmann::json::parse(answer, nullptr, false);
              proxy_port_ = j.is_object() ? j.value("loopback_port", 0) : 0;
              return proxy_port_ != 0;
            },
            30s))
      return base::Failf("a fronts no loopback proxy of b:{}: {}", kReferencePort, answer);
    return base::Ok();
  }

  enum class Road { kOurs, kReference };

  // One copy on the road.
  base::Result<double> Run(Road road, char what) {
    if (road == Road::kReference) {
      base::Result<std::shared_ptr<netio::Conn>> c = base::Failf("not dialled");
      ns_[0]->Inside([&] {
        c = netio::Dial(base::Context::Background(), "tcp",
                        fmt::format("127.0.0.1:{}", proxy_port_));
      });
      if (!c) return base::Fail(c.error());
      auto r = Copy(**c, what);
      (void)(*c)->Close();
      return r;
    }
    // `dovand dial` with one end of a socket pair as its standard input and
    // output.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return base::Failf("socketpair");
    const std::string log = (dir_ / "dial.log").string();
    std::vector<std::string> argv = {"ip",        "netns", "exec",    ns_[0]->name(),
                                     DOVAND_PATH, "dial",  "-socket", stations_[0].Socket(),
                                     b_ip_,       "22"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "ip", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return base::Failf("spawn dovand dial: {}", rc);
    }
    auto c = netio::KernelConn::Adopt(sv[0], "unix");
    if (!c) return base::Fail(c.error());
    auto r = Copy(**c, what);
    (void)(*c)->Close();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (r && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      return base::Failf("dovand dial: {}", ReadFile(log));
    return r;
  }

 private:
  static std::string Net(int i) { return "10.81." + std::to_string(i + 1); }

  base::Status Bring(int i, const std::string& name) {
    benchrig::Place at{.index = i,
                       .ns = ns_[i].get(),
                       .control_port = bridges_[i]->Port(),
                       .gh = gh_.get(),
                       .repo = kRepo,
                       .stun = fmt::format("{}.1:{}", Net(i), stun_->Port()),
                       .dir = dir_,
                       .flags = i == 1 ? fmt::format("-ingress-port {}", kReferencePort) : ""};
    auto s = benchrig::Bring(at, name);
    if (!s) return base::Fail(s.error());
    stations_.push_back(std::move(*s));
    return base::Ok();
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<wgt::Netns>> ns_;
  std::vector<std::unique_ptr<nettest::LoopbackBridge>> bridges_;
  std::unique_ptr<githubtest::FakeGitHub> gh_;
  std::unique_ptr<stuntest::FakeStun> stun_;
  std::vector<Station> stations_;
  std::vector<std::unique_ptr<BulkServer>> servers_;
  std::string b_ip_;
  int proxy_port_ = 0;
};

using Road = Rig::Road;
constexpr Road kRoads[] = {Road::kOurs, Road::kReference};
const char* const kNames[] = {"ours", "ref"};
constexpr char kWays[] = {'d', 'u'};
const char* const kWayNames[] = {"down", "up"};

void BM_BulkCopyThroughDial(benchmark::State& state) {
  // [road][0: down, 1: up], bytes per second
  std::vector<double> s[2][2];
  base::Status st = base::Ok();
  for (auto _ : state) {
    Rig rig;
    st = rig.Up();
    if (!st) break;
    // Warm-up: slow start, page faults, the proxy's first flow.
    for (Road r : kRoads) {
      if (auto f = rig.Run(r, 'd'); !f) st = base::Fail(f.error());
    }
    for (int round = 0; st && round < kRounds; ++round) {
      for (int i = 0; st && i < 2; ++i) {
        for (int w = 0; st && w < 2; ++w) {
          auto f = rig.Run(kRoads[i], kWays[w]);
          if (!f) {
            st = base::Fail(f.error());
            break;
          }
          s[i][w].push_back(*f);
        }
      }
    }
  }
  if (!st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  auto& k = state.counters;
  fmt::print(stderr, "| road | down MB/s | up MB/s |\n");
  for (int i = 0; i < 2; ++i) {
    fmt::print(stderr, "| {} |", kNames[i]);
    for (int w = 0; w < 2; ++w) {
      const double mbs = Median(s[i][w]) / 1e6;
      k[fmt::format("{}_{}_MBps", kNames[i], kWayNames[w])] = mbs;
      fmt::print(stderr, " {:.1f} |", mbs);
    }
    fmt::print(stderr, "\n");
  }
  // ours / reference: above 1 is better.
  for (int w = 0; w < 2; ++w) {
    const double ratio = Median(s[0][w]) / Median(s[1][w]);
    k[fmt::format("{}_ours_ref_ratio", kWayNames[w])] = ratio;
    fmt::print(stderr, "{}: ours / ref {:.2f} (above 1 is better)\n", kWayNames[w], ratio);
  }
}
BENCHMARK(BM_BulkCopyThroughDial)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
