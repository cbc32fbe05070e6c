// Requests and a bulk transfer from one station's local front door to
// another station's Wendle on the same LAN, carried by the LAN lane and by
// the overlay, against plain kernel TCP between the same two namespaces,
// all in one run.
//
// The set-up is the LAN-lane end-to-end test's: the benchmark's own
// namespace holds a bridge (10.79.0.1/24) with both namespaces on it (a at
// 10.79.0.2, b at 10.79.0.3), a fake GitHub (reached through a loopback
// bridge in each namespace) and a STUN server. Each namespace runs a real
// dovand, enrolled beforehand with enroll-slot (a founds the network, b
// joins); b runs a Wendle stand-in on its backend port, listening on every
// address so that the kernel road reaches the same server:
//
//   lane     client in a -> a's local front door (127.0.0.1:3737, Host
//            berlin.wendle.localhost) -> a's LAN lane: TLS over kernel TCP
//            -> b's LAN door -> b's Wendle
//   overlay  the same with b's door port unreachable in b's namespace, so
//            a's engine carries it: WireGuard over UDP -> b's engine ->
//            b's stamped ingress -> b's Wendle
//   kernel   client in a -> kernel TCP over the bridge -> b's Wendle
//            (10.79.0.3:8080)
//
// Each road: one client sending requests one at a time, eight clients at
// once, keep-alive on every hop, and one bulk download (GET /bytes). Each
// round measures the lane, the kernel and the overlay in turn, then
// restarts a's daemon: the front door keeps its upstream connections
// alive, so a fresh daemon is what puts the next round's lane on fresh
// lane connections. Every measurement through the front door checks the
// lane's byte counts: the other road must have carried nothing.
//
//   build/release/bench/lanlane/lanlane_bench
//
// LANLANE_BENCH_ONLY=lane (or overlay) runs that road alone, eight clients
// and bulk in turn, for LANLANE_BENCH_SECONDS (20 by default), and prints
// the daemons' pids, for profiling. Needs root and ip.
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
#include "http/client.h"
#include "testing/fake_github.h"
#include "testing/fake_stun.h"
#include "testing/loopback_bridge.h"
#include "testing/shell.h"
#include "wireguard/tests/netns.h"

namespace {

using namespace std::chrono_literals;
using benchrig::Eventually;
using benchrig::Figure;
using benchrig::Get;
using benchrig::kBackendPort;
using benchrig::kFrontDoorPort;
using benchrig::Median;
using benchrig::Online;
using benchrig::PeerRow;
using benchrig::ReadFile;
using benchrig::Series;
using benchrig::Station;
using json = nlohmann::json;
namespace wgt = wireguard::testing;

constexpr const char* kRepo = "wendle-network";
constexpr const char* kB = "10.79.0.3";
constexpr int kRounds = 3;
constexpr int kSequential = 1000;  // requests of the one client per round
constexpr int kClients = 8;
constexpr int kEach = 250;                    // requests of each of the eight per round
constexpr uint64_t kBulkBytes = 64ull << 20;  // one download per round and road

enum class Road { kLane, kOverlay, kKernel };
constexpr Road kRoads[] = {Road::kLane, Road::kOverlay, Road::kKernel};
const char* const kNames[] = {"lane", "overlay", "kernel"};
// The order of a round: the overlay last, as it needs b's door blocked.
constexpr int kOrder[] = {0, 2, 1};

class Rig {
 public:
  ~Rig() {
    for (auto& s : stations_) s.Stop();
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
    char tmpl[] = "/tmp/llb-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Failf("mkdtemp");
    dir_ = tmpl;
    const std::string pid = std::to_string(::getpid());
    const std::string br = "llbr" + pid;
    std::string out;
    for (const std::string& cmd :
         {"ip link add " + br + " type bridge", "ip addr add 10.79.0.1/24 dev " + br,
          "ip link set " + br + " up"}) {
      if (!shelltest::Run(cmd, &out)) return base::Failf("{}: {}", cmd, out);
    }
    for (int i = 0; i < 2; ++i) {
      const std::string letter(1, static_cast<char>('a' + i));
      auto ns = std::make_unique<wgt::Netns>("llb" + letter + pid);
      if (!ns->ok()) return base::Failf("netns: {}", ns->error());
      const std::string here = "ll" + letter + pid;
      const std::string ip = "10.79.0." + std::to_string(i + 2);
      for (const std::string& cmd :
           {"ip link add " + here + " type veth peer name eth0 netns " + ns->name(),
            "ip link set " + here + " master " + br, "ip link set " + here + " up",
            ns->Exec("ip addr add " + ip + "/24 dev eth0"), ns->Exec("ip link set eth0 up"),
            ns->Exec("ip route add default via 10.79.0.1")}) {
        if (!shelltest::Run(cmd, &out)) return base::Failf("{}: {}", cmd, out);
      }
      bridges_.push_back(std::make_unique<nettest::LoopbackBridge>(
          *ns, "127.0.0.1:" + std::to_string(nettest::PortOf(gh_->Addr()))));
      if (bridges_.back()->Port() == 0) return base::Failf("loopback bridge in {}", ns->name());
      ns_.push_back(std::move(ns));
    }
    // b answers a segment for its blocked door with an ICMP unreachable
    // (which takes forwarding on), so that a's dial fails at once rather
    // than at the end of the lane's patience; and its local table goes
    // after the blocking rule.
    for (const std::string& cmd : {std::string("sysctl -qw net.ipv4.ip_forward=1"),
                                   std::string("ip rule add priority 100 lookup local"),
                                   std::string("ip rule del priority 0")}) {
      if (!shelltest::Run(ns_[1]->Exec(cmd), &out)) return base::Failf("{}: {}", cmd, out);
    }
    stations_.reserve(2);
    if (auto st = Bring(0, "hub"); !st) return st;
    if (auto st = Bring(1, "berlin"); !st) return st;
    const Station& b = stations_[1];
    if (!Eventually(
            [&] {
              std::string d = Get(b, "/status").value("lan_door", "");
              door_ = d.size() > 1 ? std::atoi(d.c_str() + 1) : 0;
              return door_ != 0;
            },
            30s)) {
      return base::Failf("b's LAN door does not open: {}", ReadFile(b.Log()));
    }
    if (auto st = LaneCarries(); !st) return st;
    if (!Probe(Road::kKernel)) return base::Failf("the kernel road does not reach b's Wendle");
    return base::Ok();
  }

  // Restarts a's daemon (fresh front-door connections, no lane backoff)
  // and waits until the lane carries again.
  base::Status Restart() {
    stations_[0].StopDaemon();
    if (auto st = benchrig::StartDaemon(PlaceOf(0), stations_[0]); !st) return st;
    return LaneCarries();
  }

  // Blocks b's door (an unreachable rule for TCP to it arriving on the
  // LAN), drops a's lane connections and waits until the front door's
  // calls ride the overlay.
  base::Status Block() {
    std::string out;
    const std::string rule =
        fmt::format("ip rule add iif eth0 ipproto tcp dport {} unreachable priority 10", door_);
    if (!shelltest::Run(ns_[1]->Exec(rule), &out)) return base::Failf("{}: {}", rule, out);
    blocked_ = true;
    (void)shelltest::Run(ns_[0]->Exec(fmt::format("ss -K dst {} dport = {}", kB, door_)), &out);
    if (!Eventually(
            [&] {
              return Probe(Road::kOverlay) &&
                     PeerRow(stations_[0], stations_[1].device_id).value("lane", "") == "overlay";
            },
            20s)) {
      return base::Failf("the overlay does not carry with b's door blocked: {}",
                         PeerRow(stations_[0], stations_[1].device_id).dump());
    }
    return base::Ok();
  }

  base::Status Unblock() {
    if (!blocked_) return base::Ok();
    std::string out;
    if (!shelltest::Run(ns_[1]->Exec("ip rule del priority 10"), &out))
      return base::Failf("unblock: {}", out);
    blocked_ = false;
    return base::Ok();
  }

  // Where a request on the road goes and the Host it names.
  static std::pair<std::string, std::string> Target(Road r) {
    if (r == Road::kKernel) return {fmt::format("http://{}:{}/", kB, kBackendPort), ""};
    return {fmt::format("http://127.0.0.1:{}/", kFrontDoorPort),
            fmt::format("berlin.wendle.localhost:{}", kFrontDoorPort)};
  }

  // a's counts of the bytes its lane and its overlay carried for b.
  std::pair<uint64_t, uint64_t> Carried() const {
    json row = PeerRow(stations_[0], stations_[1].device_id);
    return {row.value("lan_bytes", uint64_t{0}), row.value("overlay_bytes", uint64_t{0})};
  }

  const Station& station(int i) const { return stations_[static_cast<size_t>(i)]; }
  const wgt::Netns& ns(int i) const { return *ns_[static_cast<size_t>(i)]; }

 private:
  benchrig::Place PlaceOf(int i) const {
    return benchrig::Place{.index = i,
                           .ns = ns_[i].get(),
                           .control_port = bridges_[i]->Port(),
                           .gh = gh_.get(),
                           .repo = kRepo,
                           .stun = fmt::format("10.79.0.1:{}", stun_->Port()),
                           .dir = dir_,
                           .wendle_host = i == 1 ? "0.0.0.0" : ""};
  }

  base::Status Bring(int i, const std::string& name) {
    auto s = benchrig::Bring(PlaceOf(i), name);
    if (!s) return base::Fail(s.error());
    stations_.push_back(std::move(*s));
    return base::Ok();
  }

  // One request on a connection of its own, from a's namespace.
  bool Fetch(const std::string& url, const std::string& host) const {
    bool ok = false;
    ns_[0]->Inside([&] {
      http::Client c(benchload::ClientTransport());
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

  bool Probe(Road r) const {
    auto [url, host] = Target(r);
    return Fetch(url, host);
  }

  // Waits until a knows b online with its door, then until a fresh
  // connection to a's loopback proxy for b rides the lane, and the front
  // door reaches b's Wendle.
  base::Status LaneCarries() {
    const Station &a = stations_[0], &b = stations_[1];
    if (!Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 90s))
      return base::Failf("no handshake: {}\n{}", ReadFile(a.Log()), ReadFile(b.Log()));
    int proxy = 0;
    if (!Eventually(
            [&] {
              proxy = Get(a, "/proxy-map")["peers"][b.device_id].value("loopback_port", 0);
              return proxy != 0 && Fetch(fmt::format("http://127.0.0.1:{}/direct", proxy), "") &&
                     PeerRow(a, b.device_id).value("lane", "") == "lan";
            },
            60s)) {
      return base::Failf("the lane does not carry: {}\n{}", PeerRow(a, b.device_id).dump(),
                         ReadFile(a.Log()));
    }
    if (!Eventually([&] { return Probe(Road::kLane); }, 30s))
      return base::Failf("a's front door does not reach b's Wendle: {}", ReadFile(a.Log()));
    return base::Ok();
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<wgt::Netns>> ns_;
  std::vector<std::unique_ptr<nettest::LoopbackBridge>> bridges_;
  std::unique_ptr<githubtest::FakeGitHub> gh_;
  std::unique_ptr<stuntest::FakeStun> stun_;
  std::vector<Station> stations_;
  int door_ = 0;
  bool blocked_ = false;
};

// Checks that a measurement through the front door rode the road it
// names: the other road's count did not grow by more than a hundredth of
// what the road carried.
base::Status RodeOn(const Rig& rig, Road road, std::pair<uint64_t, uint64_t> before) {
  if (road == Road::kKernel) return base::Ok();
  auto after = rig.Carried();
  const uint64_t lan = after.first - before.first, overlay = after.second - before.second;
  const uint64_t on = road == Road::kLane ? lan : overlay;
  const uint64_t off = road == Road::kLane ? overlay : lan;
  if (on == 0 || off * 100 > on)
    return base::Failf("the {} road carried {} bytes, the other {}", kNames[static_cast<int>(road)],
                       on, off);
  return base::Ok();
}

base::Result<Figure> Measure(const Rig& rig, Road road, int clients, int each) {
  auto before = rig.Carried();
  auto [url, host] = Rig::Target(road);
  auto f = benchrig::Measure(rig.ns(0), url, host, clients, each);
  if (!f) return f;
  if (auto st = RodeOn(rig, road, before); !st) return base::Fail(st.error());
  return f;
}

// One download of kBulkBytes on the road: megabytes (10^6) per second.
base::Result<double> Bulk(const Rig& rig, Road road) {
  auto before = rig.Carried();
  auto [url, host] = Rig::Target(road);
  uint64_t got = 0;
  bool ok = false;
  double secs = 0;
  rig.ns(0).Inside([&] {
    http::Client c(benchload::ClientTransport());
    auto req = *http::NewRequest("GET", fmt::format("{}bytes?n={}", url, kBulkBytes));
    req.host = host;
    const auto t0 = std::chrono::steady_clock::now();
    auto res = c.Do(base::Context(), req);
    if (!res) return;
    std::vector<char> buf(256 << 10);
    for (;;) {
      auto n = res->body->Read(buf.data(), buf.size());
      if (!n || *n == 0) {
        ok = n.has_value();
        break;
      }
      got += *n;
    }
    (void)res->body->Close();
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ok = ok && res->status_code == 200;
  });
  if (!ok || got != kBulkBytes)
    return base::Failf("bulk on {}: {} of {} bytes", url, got, kBulkBytes);
  if (auto st = RodeOn(rig, road, before); !st) return base::Fail(st.error());
  return static_cast<double>(kBulkBytes) / 1e6 / secs;
}

void BM_LANLaneAgainstOverlay(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  const char* only = std::getenv("LANLANE_BENCH_ONLY");
  const std::string only_road = only ? only : "";
  // [road][0: one client, 1: eight clients]
  Series s[3][2];
  std::vector<double> bulk[3];
  base::Status st = base::Ok();
  for (auto _ : state) {
    Rig rig;
    st = rig.Up();
    if (!st) break;
    if (only_road == "lane" || only_road == "overlay") {
      const Road road = only_road == "lane" ? Road::kLane : Road::kOverlay;
      const int i = static_cast<int>(road);
      if (road == Road::kOverlay) st = rig.Block();
      const char* secs = std::getenv("LANLANE_BENCH_SECONDS");
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(secs ? std::atoi(secs) : 20);
      fmt::print(stderr, "dovand pids: a {} b {}\n", rig.station(0).daemon->pid(),
                 rig.station(1).daemon->pid());
      while (st && std::chrono::steady_clock::now() < until) {
        auto f = Measure(rig, road, kClients, kEach);
        auto m = f ? Bulk(rig, road) : base::Result<double>(0.0);
        if (!f || !m) {
          st = base::Fail(!f ? f.error() : m.error());
          break;
        }
        s[i][1].Add(*f);
        bulk[i].push_back(*m);
      }
      (void)rig.Unblock();
      continue;
    }
    for (int round = 0; st && round < kRounds; ++round) {
      if (round > 0) st = rig.Restart();
      for (int k = 0; st && k < 3; ++k) {
        const int i = kOrder[k];
        const Road road = kRoads[i];
        if (road == Road::kOverlay) st = rig.Block();
        if (!st) break;
        // Warm-up: connections, slow start, page faults.
        auto warm = Measure(rig, road, kClients, 50);
        auto one = warm ? Measure(rig, road, 1, kSequential) : warm;
        auto eight = one ? Measure(rig, road, kClients, kEach) : one;
        auto mbs = eight ? Bulk(rig, road) : base::Result<double>(0.0);
        if (!eight || !mbs) {
          st = base::Fail(!eight ? eight.error() : mbs.error());
          break;
        }
        s[i][0].Add(*one);
        s[i][1].Add(*eight);
        bulk[i].push_back(*mbs);
      }
      if (auto un = rig.Unblock(); st && !un) st = un;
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
    if (!bulk[i].empty()) k[fmt::format("{}_bulk_MBps", kNames[i])] = Median(bulk[i]);
  }
  // The same figures as a table on standard error, for the README.
  fmt::print(stderr,
             "| road | 1 client req/s | p50 us | p99 us | 8 clients req/s | p50 us | p99 us | "
             "bulk MB/s |\n");
  for (int i = 0; i < 3; ++i) {
    if (bulk[i].empty()) continue;
    fmt::print(stderr, "| {} |", kNames[i]);
    for (int c = 0; c < 2; ++c) {
      fmt::print(stderr, " {:.0f} | {:.0f} | {:.0f} |", Median(s[i][c].rps), Median(s[i][c].p50),
                 Median(s[i][c].p99));
    }
    fmt::print(stderr, " {:.0f} |\n", Median(bulk[i]));
  }
  if (!only_road.empty()) return;
  // lane / overlay and lane / kernel: requests per second and bulk above 1
  // is better than the other road, latency below 1 is better.
  for (int other : {1, 2}) {
    for (int c = 0; c < 2; ++c) {
      const std::string tag = fmt::format("{}c_lane_{}", c == 0 ? 1 : kClients, kNames[other]);
      k[tag + "_rps_ratio"] = Median(s[0][c].rps) / Median(s[other][c].rps);
      k[tag + "_p50_ratio"] = Median(s[0][c].p50) / Median(s[other][c].p50);
      k[tag + "_p99_ratio"] = Median(s[0][c].p99) / Median(s[other][c].p99);
      fmt::print(
          stderr,
          "{}: req/s {:.2f} (above 1 is better), p50 {:.2f}, p99 {:.2f} (below 1 is better)\n", tag,
          k[tag + "_rps_ratio"].value, k[tag + "_p50_ratio"].value, k[tag + "_p99_ratio"].value);
    }
    const std::string tag = fmt::format("bulk_lane_{}", kNames[other]);
    k[tag + "_ratio"] = Median(bulk[0]) / Median(bulk[other]);
    fmt::print(stderr, "{}: MB/s {:.2f} (above 1 is better)\n", tag, k[tag + "_ratio"].value);
  }
}
BENCHMARK(BM_LANLaneAgainstOverlay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
