// Stations for the benchmarks that run real dovand processes: a station
// enrolled with enroll-slot into a network kept in a fake GitHub, its
// daemon (log to a file, so that nothing waits on a full pipe) and its
// Wendle stand-in in a network namespace; the daemon's status; and the
// keep-alive requests from a namespace with their figures.
//
// The including target defines DOVAND_PATH, ENROLL_SLOT_PATH and
// WENDLE_STANDIN_PATH.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/load.h"
#include "http/client.h"
#include "testing/child_process.h"
#include "testing/fake_github.h"
#include "testing/shell.h"
#include "wireguard/tests/netns.h"

namespace benchrig {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline constexpr int kBackendPort = 8080;
inline constexpr int kFrontDoorPort = 3737;

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A station: its namespace index, enrolment, daemon and (when it has one)
// Wendle.
struct Station {
  int ns = 0;
  std::string name, device_id;
  std::filesystem::path data;
  std::unique_ptr<childtest::ChildProcess> daemon, wendle;
  std::string Socket() const { return (data / "coravel.sock").string(); }
  std::filesystem::path Log() const { return data.string() + ".log"; }

  void StopDaemon() {
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    (void)daemon->Wait(10s);
    daemon.reset();
  }
  // Stops the daemon, then the Wendle.
  void Stop() {
    StopDaemon();
    if (wendle) {
      wendle->Signal(SIGTERM);
      (void)wendle->Wait(5s);
    }
  }
};

// Where and how a station comes up.
struct Place {
  int index = 0;  // the namespace's index
  const wireguard::testing::Netns* ns = nullptr;
  int control_port = 0;  // the fake GitHub, as the namespace reaches it
  const githubtest::FakeGitHub* gh = nullptr;
  std::string repo;
  std::string stun;           // host:port, as the namespace reaches it
  std::filesystem::path dir;  // the stations' data directories go here
  std::string wendle_host;    // the Wendle's listen host; empty: no Wendle
  std::string flags;          // more daemon flags, as one piece of the command line
};

// Starts (or, once stopped, starts again) the station's daemon and waits
// until it serves.
inline base::Status StartDaemon(const Place& at, Station& s) {
  const std::string daemon = fmt::format(
      "exec ip netns exec {} {} -data-dir {} -backend-port {} -front-door-port {} -no-portmap "
      "-stun-server {} -poll-interval 1s -stop-drain 2s {} 2>{}",
      at.ns->name(), DOVAND_PATH, s.data.string(), kBackendPort, kFrontDoorPort, at.stun, at.flags,
      s.Log().string());
  auto d = childtest::ChildProcess::Start(
      {"sh", "-c", daemon},
      {"CORAVEL_GITHUB_URL=http://127.0.0.1:" + std::to_string(at.control_port),
       "CORAVEL_KEYSTORE=file", "CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9",
       "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9"});
  if (!d) return base::Fail(d.error());
  s.daemon = std::move(*d);
  const auto log = s.Log();
  if (!Eventually([&] { return ReadFile(log).find("serving ") != std::string::npos; }, 20s))
    return base::Failf("dovand {}: {}", s.name, ReadFile(log));
  return base::Ok();
}

// Enrols a station under name, starts its Wendle (when the place asks for
// one) and its daemon.
inline base::Result<Station> Bring(const Place& at, const std::string& name) {
  Station s;
  s.ns = at.index;
  s.name = name;
  s.data = at.dir / name;
  std::string out;
  const std::string cmd = at.ns->Exec(fmt::format(
      "{} -data-dir {} -github-url http://127.0.0.1:{} -token {} -owner {} -repo {} -name {} "
      "-backend-port {} -front-door-port {}",
      ENROLL_SLOT_PATH, s.data.string(), at.control_port, at.gh->token(), at.gh->login(), at.repo,
      name, kBackendPort, kFrontDoorPort));
  if (!shelltest::Run(cmd, &out)) return base::Failf("enroll {}: {}", name, out);
  auto j = json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (j.is_discarded()) return base::Failf("enroll {}: {}", name, out);
  s.device_id = j.value("device_id", "");
  if (!at.wendle_host.empty()) {
    auto w =
        childtest::ChildProcess::Start({"ip", "netns", "exec", at.ns->name(), WENDLE_STANDIN_PATH,
                                        std::to_string(kBackendPort), name, at.wendle_host});
    if (!w) return base::Fail(w.error());
    s.wendle = std::move(*w);
    if (!s.wendle->WaitForStderr("listening", 10s))
      return base::Failf("wendle: {}", s.wendle->Stderr());
  }
  if (auto st = StartDaemon(at, s); !st) {
    s.Stop();
    return base::Fail(st.error());
  }
  return s;
}

// GET route on the station's control socket, as JSON (an empty object
// when it does not answer).
inline json Get(const Station& s, const std::string& route) {
  auto j = json::parse(
      shelltest::Output("curl -s --max-time 5 --unix-socket " + s.Socket() + " http://d" + route),
      nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

inline json Status(const Station& s) { return Get(s, "/status"); }

// The station's status row for a peer (empty when it has none).
inline json PeerRow(const Station& s, const std::string& device) {
  json st = Status(s);
  if (st.contains("peers") && st["peers"].is_array()) {
    for (const auto& p : st["peers"])
      if (p.value("device_id", "") == device) return p;
  }
  return json::object();
}

inline bool Online(const Station& s, const std::string& device) {
  return PeerRow(s, device).value("online", false);
}

// One keep-alive GET that answers 200 with a body.
inline bool Fetch(http::Client& c, const std::string& url, const std::string& host) {
  auto req = *http::NewRequest("GET", url);
  req.host = host;
  auto res = c.Do(base::Context(), req);
  if (!res) return false;
  auto body = http::ReadAll(*res->body);
  (void)res->body->Close();
  return res->status_code == 200 && body && !body->empty();
}

// One measurement of a road: requests per second, p50 and p99.
struct Figure {
  double rps = 0, p50 = 0, p99 = 0;
};

struct Series {
  std::vector<double> rps, p50, p99;
  void Add(const Figure& f) {
    rps.push_back(f.rps);
    p50.push_back(f.p50);
    p99.push_back(f.p99);
  }
};

// `clients` clients at once (each on its own connection, kept alive),
// `each` requests each, from the namespace.
inline base::Result<Figure> Measure(const wireguard::testing::Netns& ns, const std::string& url,
                                    const std::string& host, int clients, int each) {
  std::vector<double> lat;
  bool failed = false;
  double secs = 0;
  ns.Inside([&] {
    auto transport = benchload::ClientTransport();
    secs = benchload::Burst(
        clients, each, transport, [&](http::Client& c) { return Fetch(c, url, host); }, lat,
        &failed);
  });
  if (failed) return base::Failf("a request on {} failed", url);
  return Figure{clients * each / secs, benchload::Percentile(lat, 0.50),
                benchload::Percentile(lat, 0.99)};
}

}  // namespace benchrig
