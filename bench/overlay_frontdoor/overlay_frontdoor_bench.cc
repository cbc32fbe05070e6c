// Requests through a station's local front door to another station's
// Wendle over the overlay, against the same requests over kernel TCP
// through two reference WireGuard devices and over plain kernel TCP, all
// in one run.
//
// The set-up is the end-to-end test's: the benchmark's own namespace is the
// router between two namespaces (10.79.1.0/24 towards a, 10.79.2.0/24
// towards b) and holds a fake GitHub (reached through a loopback bridge in
// each namespace) and a STUN server. Each namespace runs a real dovand,
// enrolled beforehand with enroll-slot (a founds the network, b joins), and
// b runs a Wendle stand-in on its backend port, listening on every address
// so that the other two roads reach the same server:
//
//   ours       client in a -> a's local front door (127.0.0.1:3737, Host
//              berlin.wendle.localhost) -> the overlay (a's engine, WireGuard
//              over UDP, b's engine) -> b's stamped ingress -> b's Wendle
//   reference  client in a -> kernel TCP -> wireguard-go in a -> UDP ->
//              wireguard-go in b -> kernel TCP -> b's Wendle (100.83.85.2:8080)
//   kernel     client in a -> kernel TCP through the router -> b's Wendle
//              (10.79.2.2:8080)
//
// Each road: one client sending requests one at a time, and eight clients
// at once, keep-alive on every hop. Rounds alternate between the roads;
// figures are medians over the rounds.
//
//   build/release/bench/overlay_frontdoor/overlay_frontdoor_bench
//
// OVERLAY_FRONTDOOR_BENCH_ONLY=ours runs our road alone for
// OVERLAY_FRONTDOOR_BENCH_SECONDS (20 by default) and prints the daemons'
// pids, for profiling. Needs root, /dev/net/tun, ip, wireguard-go and wg.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/common/load.h"
#include "bench/common/stations.h"
#include "engine/keys.h"
#include "http/client.h"
#include "testing/fake_github.h"
#include "testing/fake_stun.h"
#include "testing/loopback_bridge.h"
#include "wireguard/tests/netns.h"

namespace {

using namespace std::chrono_literals;
using benchrig::Eventually;
using benchrig::Figure;
using benchrig::kBackendPort;
using benchrig::kFrontDoorPort;
using benchrig::Median;
using benchrig::Online;
using benchrig::ReadFile;
using benchrig::Series;
using benchrig::Station;
namespace wgt = wireguard::testing;

constexpr const char* kRepo = "wendle-network";
constexpr int kReferencePort = 51999;
constexpr int kMTU = 1280;
constexpr int kRounds = 5;
constexpr int kSequential = 1000;  // requests of the one client per round
constexpr int kClients = 8;
constexpr int kEach = 250;  // requests of each of the eight per round

class Rig {
 public:
  ~Rig() {
    for (auto& s : stations_) s.Stop();
    for (auto& p : ref_) p.reset();
    stations_.clear();
    bridges_.clear();
    stun_.reset();
    gh_.reset();
    ns_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  base::Status Up() {
    if (auto st = wgt::EnterOwnNetns(); !st) return st;
    gh_ = std::make_unique<githubtest::FakeGitHub>();
    gh_->CreateRepo(gh_->login(), kRepo);
    stun_ = std::make_unique<stuntest::FakeStun>("0.0.0.0:0");
    char tmpl[] = "/tmp/ofb-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Failf("mkdtemp");
    dir_ = tmpl;
    const std::string pid = std::to_string(::getpid());
    for (int i = 0; i < 2; ++i) {
      const std::string letter(1, static_cast<char>('a' + i));
      auto ns = std::make_unique<wgt::Netns>("ofb" + letter + pid);
      if (!ns->ok()) return base::Failf("netns: {}", ns->error());
      if (auto st = nettest::LinkToHere(*ns, "of" + letter + pid, Net(i)); !st) return st;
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
    if (!Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 90s))
      return base::Failf("no handshake: {}\n{}", ReadFile(a.Log()), ReadFile(b.Log()));
    if (!Eventually([&] { return Probe(Road::kOurs); }, 30s))
      return base::Failf("a's front door does not reach b's Wendle: {}", ReadFile(a.Log()));
    if (auto st = StartReference(); !st) return st;
    if (!Eventually([&] { return Probe(Road::kReference); }, 20s))
      return base::Failf("the reference road does not reach b's Wendle");
    if (!Probe(Road::kKernel)) return base::Failf("the kernel road does not reach b's Wendle");
    return base::Ok();
  }

  enum class Road { kOurs, kReference, kKernel };

  // Where a request on the road goes and the Host it names.
  std::pair<std::string, std::string> Target(Road r) const {
    switch (r) {
      case Road::kOurs:
        return {fmt::format("http://127.0.0.1:{}/", kFrontDoorPort),
                fmt::format("berlin.wendle.localhost:{}", kFrontDoorPort)};
      case Road::kReference:
        return {fmt::format("http://100.83.85.2:{}/", kBackendPort), ""};
      case Road::kKernel:
        return {fmt::format("http://{}.2:{}/", Net(1), kBackendPort), ""};
    }
    return {};
  }

  // Runs fn on a thread in a's namespace; the threads it starts are there too.
  template <class F>
  void InA(F&& fn) const {
    ns_[0]->Inside(std::forward<F>(fn));
  }

  const Station& station(int i) const { return stations_[static_cast<size_t>(i)]; }
  const wgt::Netns& ns(int i) const { return *ns_[static_cast<size_t>(i)]; }

 private:
  static std::string Net(int i) { return "10.79." + std::to_string(i + 1); }

  bool Probe(Road r) const {
    bool ok = false;
    InA([&] {
      http::Client c(benchload::ClientTransport());
      auto [url, host] = Target(r);
      auto req = *http::NewRequest("GET", url);
      req.host = host;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
      auto res = c.Do(ctx, req);
      cancel();
      if (!res) return;
      auto body = http::ReadAll(*res->body);
      (void)res->body->Close();
      ok = res->status_code == 200 && body && body->find("berlin's Wendle") != std::string::npos;
    });
    return ok;
  }

  base::Status Bring(int i, const std::string& name) {
    benchrig::Place at{.index = i,
                       .ns = ns_[i].get(),
                       .control_port = bridges_[i]->Port(),
                       .gh = gh_.get(),
                       .repo = kRepo,
                       .stun = fmt::format("{}.1:{}", Net(i), stun_->Port()),
                       .dir = dir_,
                       .wendle_host = i == 1 ? "0.0.0.0" : ""};
    auto s = benchrig::Bring(at, name);
    if (!s) return base::Fail(s.error());
    stations_.push_back(std::move(*s));
    return base::Ok();
  }

  // wireguard-go in each namespace, 100.83.85.1 and .2, endpoints on the
  // links, the overlay's MTU.
  base::Status StartReference() {
    engine::Keypair keys[2] = {*engine::GenerateKeypair(), *engine::GenerateKeypair()};
    for (int i = 0; i < 2; ++i) {
      std::string iface = fmt::format("ofw{}{}", i, ::getpid() % 10000);
      ref_[i] = std::make_unique<wgt::ReferencePeer>(*ns_[i], iface);
      auto& peer = ref_[i];
      if (auto st = peer->Start(); !st) return st;
      if (auto st = peer->SetPrivateKey(keys[i].private_key); !st) return st;
      int o = 1 - i;
      if (auto st = peer->Set(
              fmt::format("listen-port {} peer {} allowed-ips 100.83.85.{}/32 endpoint {}.2:{}",
                          kReferencePort, keys[o].public_key, o + 1, Net(o), kReferencePort));
          !st) {
        return st;
      }
      std::string out;
      if (!wgt::Run(ns_[i]->Exec(fmt::format("ip addr add 100.83.85.{}/24 dev {}", i + 1, iface)),
                    &out) ||
          !wgt::Run(ns_[i]->Exec(fmt::format("ip link set {} mtu {} up", iface, kMTU)), &out)) {
        return base::Failf("reference address: {}", out);
      }
    }
    return base::Ok();
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<wgt::Netns>> ns_;
  std::vector<std::unique_ptr<nettest::LoopbackBridge>> bridges_;
  std::unique_ptr<githubtest::FakeGitHub> gh_;
  std::unique_ptr<stuntest::FakeStun> stun_;
  std::vector<Station> stations_;
  std::unique_ptr<wgt::ReferencePeer> ref_[2];
};

using Road = Rig::Road;
constexpr Road kRoads[] = {Road::kOurs, Road::kReference, Road::kKernel};
const char* const kNames[] = {"ours", "ref", "kernel"};

// `clients` clients at once (each on its own connection, kept alive),
// `each` requests each, from a's namespace.
base::Result<Figure> Measure(const Rig& rig, Road road, int clients, int each) {
  auto [url, host] = rig.Target(road);
  return benchrig::Measure(rig.ns(0), url, host, clients, each);
}

void BM_FrontDoorOverOverlay(benchmark::State& state) {
  if (std::string why = wgt::InteropUnavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const char* only = std::getenv("OVERLAY_FRONTDOOR_BENCH_ONLY");
  const bool only_ours = only && std::string(only) == "ours";
  // [road][0: one client, 1: eight clients]
  Series s[3][2];
  base::Status st = base::Ok();
  for (auto _ : state) {
    Rig rig;
    st = rig.Up();
    if (!st) break;
    if (only_ours) {
      const char* secs = std::getenv("OVERLAY_FRONTDOOR_BENCH_SECONDS");
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(secs ? std::atoi(secs) : 20);
      fmt::print(stderr, "dovand pids: a {} b {}\n", rig.station(0).daemon->pid(),
                 rig.station(1).daemon->pid());
      while (st && std::chrono::steady_clock::now() < until) {
        auto f = Measure(rig, Road::kOurs, kClients, kEach);
        if (!f)
          st = base::Fail(f.error());
        else
          s[0][1].Add(*f);
      }
      continue;  // the benchmark runs one iteration
    }
    // Warm-up: connections, slow start, page faults.
    for (Road r : kRoads) {
      if (auto f = Measure(rig, r, kClients, 50); !f) st = base::Fail(f.error());
    }
    for (int round = 0; st && round < kRounds; ++round) {
      for (int i = 0; st && i < 3; ++i) {
        auto one = Measure(rig, kRoads[i], 1, kSequential);
        auto eight = one ? Measure(rig, kRoads[i], kClients, kEach) : one;
        if (!one || !eight) {
          st = base::Fail(!one ? one.error() : eight.error());
          break;
        }
        s[i][0].Add(*one);
        s[i][1].Add(*eight);
      }
    }
  }
  if (!st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  auto& k = state.counters;
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 2; ++c) {
      if (s[i][c].rps.empty()) continue;
      const std::string tag = fmt::format("{}_{}c", kNames[i], c == 0 ? 1 : kClients);
      k[tag + "_rps"] = Median(s[i][c].rps);
      k[tag + "_p50_us"] = Median(s[i][c].p50);
      k[tag + "_p99_us"] = Median(s[i][c].p99);
    }
  }
  // The same figures as a table on standard error, for the README.
  fmt::print(stderr,
             "| road | 1 client req/s | p50 us | p99 us | 8 clients req/s | p50 us | p99 us |\n");
  for (int i = 0; i < 3; ++i) {
    if (s[i][1].rps.empty()) continue;
    fmt::print(stderr, "| {} |", kNames[i]);
    for (int c = 0; c < 2; ++c) {
      fmt::print(stderr, " {:.0f} | {:.0f} | {:.0f} |", Median(s[i][c].rps), Median(s[i][c].p50),
                 Median(s[i][c].p99));
    }
    fmt::print(stderr, "\n");
  }
  if (only_ours) return;
  // ours / reference and ours / kernel: requests per second above 1 is
  // better than the other road, latency below 1 is better.
  for (int c = 0; c < 2; ++c) {
    for (int other : {1, 2}) {
      const std::string tag = fmt::format("{}c_ours_{}", c == 0 ? 1 : kClients, kNames[other]);
      k[tag + "_rps_ratio"] = Median(s[0][c].rps) / Median(s[other][c].rps);
      k[tag + "_p50_ratio"] = Median(s[0][c].p50) / Median(s[other][c].p50);
      k[tag + "_p99_ratio"] = Median(s[0][c].p99) / Median(s[other][c].p99);
      fmt::print(
          stderr,
          "{}: req/s {:.2f} (above 1 is better), p50 {:.2f}, p99 {:.2f} (below 1 is better)\n", tag,
          k[tag + "_rps_ratio"].value, k[tag + "_p50_ratio"].value, k[tag + "_p99_ratio"].value);
    }
  }
}
BENCHMARK(BM_FrontDoorOverOverlay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
