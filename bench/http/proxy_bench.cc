// The reverse proxy against the same backend reached directly, measured in
// one run: requests per second and p50/p99 latency of each, and their
// ratios. Kernel TCP on loopback, keep-alive on both hops, small answers.
//
//   build/release/bench/http/http_proxy_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/common/load.h"
#include "http/client.h"
#include "http/proxy.h"
#include "testing/http_test_server.h"

namespace {

struct Rig {
  Rig()
      : backend(
            [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(64, 'x')); }),
        proxy(http::NewSingleHostReverseProxy(*http::ParseURL(backend.URL()))),
        front((SetTransport(*proxy), proxy->AsHandler())) {}

  static void SetTransport(http::ReverseProxy& p) {
    http::TransportConfig cfg;
    cfg.max_idle_conns_per_host = 64;
    p.transport = http::Transport::New(cfg);
  }

  httptest::Server backend;
  std::shared_ptr<http::ReverseProxy> proxy;
  httptest::Server front;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

bool Fetch(http::Client& c, const std::string& url) {
  auto req = *http::NewRequest("GET", url);
  auto res = c.Do(base::Context(), req);
  if (!res) return false;
  auto body = http::ReadAll(*res->body);
  (void)res->body->Close();
  return body && body->size() == 64;
}

// The p50 and p99 of the direct and proxied request times (microseconds),
// and the proxy's over the direct.
void ReportLatencies(benchmark::State& state, std::vector<double>& d_us,
                     std::vector<double>& p_us) {
  double dp50 = benchload::Percentile(d_us, 0.50), dp99 = benchload::Percentile(d_us, 0.99);
  double pp50 = benchload::Percentile(p_us, 0.50), pp99 = benchload::Percentile(p_us, 0.99);
  state.counters["direct_p50_us"] = dp50;
  state.counters["direct_p99_us"] = dp99;
  state.counters["proxy_p50_us"] = pp50;
  state.counters["proxy_p99_us"] = pp99;
  state.counters["p50_ratio"] = pp50 / dp50;
  state.counters["p99_ratio"] = pp99 / dp99;
}

// One client, requests one after another, direct and proxied alternately.
void BM_SequentialDirectVsProxy(benchmark::State& state) {
  Rig& rig = TheRig();
  http::Client c(benchload::ClientTransport());
  std::string direct = rig.backend.URL() + "/", proxied = rig.front.URL() + "/";
  std::vector<double> d_us, p_us;
  double d_total = 0, p_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!Fetch(c, direct)) state.SkipWithError("direct request failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!Fetch(c, proxied)) state.SkipWithError("proxied request failed");
    auto t2 = std::chrono::steady_clock::now();
    double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
    double p = std::chrono::duration<double, std::micro>(t2 - t1).count();
    d_us.push_back(d);
    p_us.push_back(p);
    d_total += d;
    p_total += p;
  }
  state.counters["direct_rps"] = 1e6 * static_cast<double>(d_us.size()) / d_total;
  state.counters["proxy_rps"] = 1e6 * static_cast<double>(p_us.size()) / p_total;
  state.counters["rps_ratio"] = d_total / p_total;
  ReportLatencies(state, d_us, p_us);
}
BENCHMARK(BM_SequentialDirectVsProxy)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Eight clients at once: a burst against the backend, then the same burst
// through the proxy, per iteration.
void BM_ConcurrentDirectVsProxy(benchmark::State& state) {
  Rig& rig = TheRig();
  constexpr int kClients = 8, kEach = 200;
  auto transport = benchload::ClientTransport();
  auto burst = [&](const std::string& url, std::vector<double>& lat) {
    bool failed = false;
    double secs = benchload::Burst(
        kClients, kEach, transport, [&](http::Client& c) { return Fetch(c, url); }, lat, &failed);
    if (failed) state.SkipWithError("a request failed");
    return secs;
  };
  std::vector<double> d_us, p_us;
  double d_s = 0, p_s = 0;
  for (auto _ : state) {
    d_s += burst(rig.backend.URL() + "/", d_us);
    p_s += burst(rig.front.URL() + "/", p_us);
  }
  double n = static_cast<double>(state.iterations()) * kClients * kEach;
  state.counters["direct_rps"] = n / d_s;
  state.counters["proxy_rps"] = n / p_s;
  state.counters["rps_ratio"] = d_s / p_s;
  ReportLatencies(state, d_us, p_us);
}
BENCHMARK(BM_ConcurrentDirectVsProxy)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
