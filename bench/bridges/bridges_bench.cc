// Requests per second through A's loopback proxy for B and B's stamped
// ingress (two overlay node processes on loopback) against the same backend
// reached directly on loopback, measured in one run, with their ratio.
// One client, keep-alive on every hop, 64-byte answers.
//
//   build/release/bench/bridges/bridges_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "engine/keys.h"
#include "http/client.h"
#include "testing/http_test_server.h"
#include "testing/node/node_process.h"

namespace {

using nlohmann::json;
using overlaynode::NodeProcess;

struct Side {
  std::string id, ip, pub;
  int port = 0;
  std::unique_ptr<NodeProcess> node;
};

Side Make(std::string id, std::string ip, json extra, std::vector<std::string> flags) {
  Side s{std::move(id), std::move(ip), "", 0, nullptr};
  auto kp = engine::GenerateKeypair();
  s.pub = kp->public_key;
  json cfg = {{"device_id", s.id},
              {"private_key", kp->private_key},
              {"overlay_ip", s.ip},
              {"listen_port", 0}};
  cfg.update(extra);
  auto n = NodeProcess::Start(cfg, {}, flags);
  if (!n) {
    fmt::print(stderr, "start {}: {}\n", s.id, n.error().text());
    std::exit(1);
  }
  s.node = std::move(*n);
  s.port = s.node->Ready().value("listen_port", 0);
  return s;
}

json PeerOf(const Side& s, int backend) {
  return {{"device_id", s.id},
          {"public_key", s.pub},
          {"overlay_ip", s.ip},
          {"endpoint", fmt::format("127.0.0.1:{}", s.port)},
          {"backend_port", backend}};
}

struct Rig {
  Rig()
      : backend(
            [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(64, 'x')); }) {
    a = Make("dev-00000000000a", "100.83.1.1", json::object(), {});
    b = Make("dev-00000000000b", "100.83.1.2", {{"backend_port", backend.Port()}}, {"-peer-stamp"});
    (void)a.node->Call("peers " + json::array({PeerOf(b, backend.Port())}).dump());
    (void)b.node->Call("peers " + json::array({PeerOf(a, 0)}).dump());
    auto m = a.node->Call("proxymap");
    proxy = m ? (*m)["proxies"].value(b.id, 0) : 0;
  }
  httptest::Server backend;
  Side a, b;
  int proxy = 0;
};

bool Fetch(http::Client& c, const std::string& url) {
  auto req = *http::NewRequest("GET", url);
  auto res = c.Do(base::Context(), req);
  if (!res) return false;
  auto body = http::ReadAll(*res->body);
  (void)res->body->Close();
  return body && body->size() == 64;
}

// Requests per second of n requests in a row on one kept-alive client.
double Rate(const std::string& url, int n, int* failed) {
  http::Client c(http::Transport::New({}));
  (void)Fetch(c, url);  // the connection (and, over the overlay, the session) is up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!Fetch(c, url)) ++*failed;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n / took.count();
}

void BM_LoopbackProxyVsDirect(benchmark::State& state) {
  static Rig rig;
  const int n = static_cast<int>(state.range(0));
  int failed = 0;
  double direct = 0, overlay = 0;
  for (auto _ : state) {
    direct = Rate(rig.backend.URL() + "/", n, &failed);
    overlay = Rate(fmt::format("http://127.0.0.1:{}/", rig.proxy), n, &failed);
  }
  state.counters["direct_rps"] = direct;
  state.counters["overlay_rps"] = overlay;
  state.counters["ratio"] = overlay / direct;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_LoopbackProxyVsDirect)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
