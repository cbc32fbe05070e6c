// The front door against the same backend reached directly, measured in one
// run: requests per second and p50/p99 latency of each, and the ratio
// door/direct. A plain reverse proxy on the same backend is measured in the
// same run too, as the floor any proxying door stands on (door/proxy).
// Kernel TCP on loopback, keep-alive on every hop, 64-byte answers; the
// door routes by host name among five rows, as a browser's request does.
//
//   build/release/bench/frontdoor/frontdoor_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "bench/common/load.h"
#include "frontdoor/server.h"
#include "http/client.h"
#include "http/proxy.h"
#include "testing/http_test_server.h"

namespace {

struct Rig {
  Rig()
      : backend(
            [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(64, 'x')); }),
        proxy(http::NewSingleHostReverseProxy(*http::ParseURL(backend.URL()))),
        plain((SetTransport(*proxy), proxy->AsHandler())) {
    frontdoor::Config cfg;
    cfg.Addr = "127.0.0.1:0";
    std::vector<frontdoor::Peer> rows = {
        {.DeviceID = "dev-000000000001",
         .Name = "Studio",
         .Port = backend.Port(),
         .Tier = "direct"},
        {.DeviceID = "dev-000000000002", .Name = "Office", .Port = 1, .Tier = "relay"},
        {.DeviceID = "dev-000000000003", .Name = "Attic", .Port = 2, .Tier = "idle"},
        {.DeviceID = "dev-000000000004", .Name = "Kitchen", .Port = 3, .Self = true},
        {.DeviceID = "dev-000000000005", .Name = "Garage", .Port = 4, .Tier = "lan-lane"},
    };
    cfg.Peers = [rows] { return rows; };
    cfg.OnRoute = [](const frontdoor::Peer&) {};
    door = *frontdoor::Serve(std::move(cfg));
  }

  static void SetTransport(http::ReverseProxy& p) {
    http::TransportConfig cfg;
    cfg.max_idle_conns_per_host = 64;
    p.transport = http::Transport::New(cfg);
  }

  httptest::Server backend;
  std::shared_ptr<http::ReverseProxy> proxy;
  httptest::Server plain;
  std::shared_ptr<frontdoor::Server> door;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// One road: where the request goes and the Host it names.
struct Road {
  std::string url;
  std::string host;
};

std::vector<Road> Roads(Rig& rig) {
  return {
      {rig.backend.URL() + "/", ""},
      {rig.plain.URL() + "/", ""},
      {fmt::format("http://127.0.0.1:{}/", rig.door->Port()),
       fmt::format("studio.wendle.localhost:{}", rig.door->Port())},
  };
}

bool Fetch(http::Client& c, const Road& road) {
  auto req = *http::NewRequest("GET", road.url);
  req.host = road.host;
  auto res = c.Do(base::Context(), req);
  if (!res) return false;
  auto body = http::ReadAll(*res->body);
  (void)res->body->Close();
  return res->status_code == 200 && body && body->size() == 64;
}

const char* const kNames[] = {"direct", "proxy", "door"};

// rps of each road from its request count and time; p50 and p99 of each;
// the door's over the direct road and over the plain proxy.
void Report(benchmark::State& state, const std::vector<std::vector<double>>& lat_us,
            const std::vector<double>& secs, double per_road) {
  std::vector<double> rps(3), p50(3), p99(3);
  for (int i = 0; i < 3; ++i) {
    rps[i] = per_road / secs[i];
    p50[i] = benchload::Percentile(lat_us[i], 0.50);
    p99[i] = benchload::Percentile(lat_us[i], 0.99);
    state.counters[fmt::format("{}_rps", kNames[i])] = rps[i];
    state.counters[fmt::format("{}_p50_us", kNames[i])] = p50[i];
    state.counters[fmt::format("{}_p99_us", kNames[i])] = p99[i];
  }
  state.counters["door_direct_rps_ratio"] = rps[2] / rps[0];
  state.counters["door_direct_p50_ratio"] = p50[2] / p50[0];
  state.counters["door_direct_p99_ratio"] = p99[2] / p99[0];
  state.counters["door_proxy_rps_ratio"] = rps[2] / rps[1];
}

// One client, one request at a time, the three roads in turn.
void BM_SequentialDoorVsDirect(benchmark::State& state) {
  Rig& rig = TheRig();
  auto roads = Roads(rig);
  http::Client c(benchload::ClientTransport());
  std::vector<std::vector<double>> lat(3);
  std::vector<double> secs(3, 0);
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!Fetch(c, roads[i])) state.SkipWithError("a request failed");
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      lat[i].push_back(s * 1e6);
      secs[i] += s;
    }
  }
  Report(state, lat, secs, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SequentialDoorVsDirect)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Eight clients at once: a burst on each road in turn, per iteration.
void BM_ConcurrentDoorVsDirect(benchmark::State& state) {
  Rig& rig = TheRig();
  auto roads = Roads(rig);
  constexpr int kClients = 8, kEach = 200;
  auto transport = benchload::ClientTransport();
  auto burst = [&](const Road& road, std::vector<double>& lat) {
    bool failed = false;
    double secs = benchload::Burst(
        kClients, kEach, transport, [&](http::Client& c) { return Fetch(c, road); }, lat, &failed);
    if (failed) state.SkipWithError("a request failed");
    return secs;
  };
  std::vector<std::vector<double>> lat(3);
  std::vector<double> secs(3, 0);
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) secs[i] += burst(roads[i], lat[i]);
  }
  Report(state, lat, secs, static_cast<double>(state.iterations()) * kClients * kEach);
}
BENCHMARK(BM_ConcurrentDoorVsDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
