// The link door against the plain front door, measured in one run with
// curl as the client: requests per second over the link door with HTTP/2
// and with HTTP/1.1 (TLS, single-road mode, the same-site guard) and over
// the plain local front door (HTTP/1.1 without TLS, host routing), every
// road ending at the same loopback backend with 64-byte answers. Each
// road gets one curl run of kRequests requests, one at a time on one
// kept-alive connection (sequential) and eight at a time (concurrent: one
// multiplexed connection for HTTP/2, eight connections for HTTP/1.1).
//
//   build/release/bench/link_door/link_door_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "daemon/link_door.h"
#include "frontdoor/server.h"
#include "httpsname/holder.h"
#include "testing/http_test_server.h"
#include "testing/test_certs.h"

namespace {

const std::string kName = "n1.links.bench";
constexpr int kRequests = 2000;

struct Rig {
  Rig() {
    char tmpl[] = "/tmp/ldb-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const auto cert = certtest::MakeCert({kName});
    root = dir / "root.pem";
    std::ofstream(root) << cert.cert_pem;
    auto holder = *httpsname::NewHolder(dir / "httpsname", kName);
    (void)holder->Adopt({kName, cert.cert_pem, cert.key_pem});

    const frontdoor::Peer row{
        .DeviceID = "dev-s", .Name = "Studio", .Port = backend.Port(), .Tier = "direct"};
    frontdoor::Config cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.Peers = [row] { return std::vector<frontdoor::Peer>{row}; };
    door = *frontdoor::Serve(std::move(cfg));

    dovand::LinkLaneHooks hooks;
    hooks.rows = [row] { return std::vector<frontdoor::Peer>{row}; };
    hooks.authority_id = [] { return std::optional<std::string>("dev-s"); };
    lane = *dovand::LinkLane::Start(base::Context::Background(), "https://" + kName + ":3738/",
                                    "127.0.0.1:0", holder, std::move(hooks));
    for (int i = 0; i < 500 && !(lane->facts().ready && lane->servingID() == "dev-s"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Rig() {
    lane->close();
    (void)door->Close();
    std::filesystem::remove_all(dir);
  }

  httptest::Server backend{[](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/api")
      return (void)w.Write(
          R"({"core_root":"/api","core_version":1,"core_systems":[{"p":"*","s":"c"}]})");
    if (r.url.path == "/api/c/v1/station-wendles")
      return (void)w.Write(R"({"wendles":[{"device_id":"dev-s","serving":true}]})");
    (void)w.Write(std::string(64, 'x'));
  }};
  std::filesystem::path dir, root;
  std::shared_ptr<frontdoor::Server> door;
  std::shared_ptr<dovand::LinkLane> lane;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

struct Road {
  const char* name;
  std::string curl;  // the curl command without the parallel flags
};

std::vector<Road> Roads(Rig& rig) {
  const std::string link_port =
      rig.lane->facts().addr.substr(rig.lane->facts().addr.rfind(':') + 1);
  const std::string link =
      fmt::format("--resolve {}:{}:127.0.0.1 --cacert {} 'https://{}:{}/r[1-{}]'", kName, link_port,
                  rig.root.string(), kName, link_port, kRequests);
  return {
      {"front_door_h1", fmt::format("curl -s --no-progress-meter -o /dev/null --http1.1 -H 'Host: "
                                    "studio.wendle.localhost:{}' 'http://127.0.0.1:{}/r[1-{}]'",
                                    rig.door->Port(), rig.door->Port(), kRequests)},
      {"link_door_h1", "curl -s --no-progress-meter -o /dev/null --http1.1 " + link},
      {"link_door_h2", "curl -s --no-progress-meter -o /dev/null --http2 " + link},
  };
}

// Runs one curl; its wall time in seconds, negative when it failed.
double Run(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc =
      std::system((cmd + " -w '%{http_code}\\n' | grep -vc '^200$' | grep -q '^0$'").c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rc == 0 ? s : -1;
}

void Measure(benchmark::State& state, const std::string& parallel) {
  Rig& rig = TheRig();
  if (!rig.lane->facts().ready) return state.SkipWithError("the link door is not ready");
  const auto roads = Roads(rig);
  std::vector<double> secs(roads.size(), 0);
  for (auto _ : state) {
    for (size_t i = 0; i < roads.size(); ++i) {
      const double s = Run(roads[i].curl + parallel);
      if (s < 0)
        return state.SkipWithError(fmt::format("{}: a request failed", roads[i].name).c_str());
      secs[i] += s;
    }
  }
  const double n = static_cast<double>(state.iterations()) * kRequests;
  std::vector<double> rps;
  for (size_t i = 0; i < roads.size(); ++i) {
    rps.push_back(n / secs[i]);
    state.counters[fmt::format("{}_rps", roads[i].name)] = rps.back();
  }
  state.counters["link_h1_front_door_rps_ratio"] = rps[1] / rps[0];
  state.counters["link_h2_front_door_rps_ratio"] = rps[2] / rps[0];
  state.counters["link_h2_h1_rps_ratio"] = rps[2] / rps[1];
}

void BM_SequentialLinkDoorVsFrontDoor(benchmark::State& state) { Measure(state, ""); }
BENCHMARK(BM_SequentialLinkDoorVsFrontDoor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConcurrentLinkDoorVsFrontDoor(benchmark::State& state) {
  Measure(state, " -Z --parallel-max 8");
}
BENCHMARK(BM_ConcurrentLinkDoorVsFrontDoor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
