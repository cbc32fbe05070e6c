// HTTP/2 against HTTP/1.1 keep-alive on one TLS listener (netio::ListenTLS
// offering "h2" then "http/1.1") and one handler, measured in one run:
// requests per second and p50/p99 latency of each, and the ratios h2/h1.
// Kernel TCP on loopback, 64-byte answers, TLS on both; the clients are bare
// (frames or request lines written by hand) so the figures are the server's.
//
//   build/release/bench/h2/http2_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/server.h"
#include "http/tests/h2_frames.h"
#include "netio/kernel.h"
#include "netio/tests/test_cert.h"
#include "netio/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig {
  Rig() {
    auto pem = netio::testing::SelfSigned({"h2.test"}, {"127.0.0.1"});
    netio::TLSServerConfig tc;
    tc.certificate = *netio::TLSCertificate::FromPEM(pem.cert_pem, pem.key_pem);
    tc.alpn = {"h2", "http/1.1"};
    listener = netio::ListenTLS(*netio::Listen("tcp", "127.0.0.1:0"), tc);
    addr = listener->LocalAddr().text;
    http::ServerConfig cfg;
    cfg.handler = [](http::ResponseWriter& w, http::Request&) {
      (void)w.Write(std::string(64, 'x'));
    };
    server = std::make_unique<http::Server>(std::move(cfg));
    serving = std::thread([this] { (void)server->Serve(listener); });
  }
  ~Rig() {
    (void)server->Close();
    serving.join();
  }
  std::shared_ptr<netio::Listener> listener;
  std::string addr;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// HTTP/1.1 keep-alive over TLS: a request line, then the answer read to its
// Content-Length.
class H1 {
 public:
  explicit H1(const std::string& addr) {
    auto raw = netio::Dial(base::Context(), "tcp", addr);
    netio::TLSClientConfig cfg;
    cfg.verify = [](const netio::CertChain&) -> base::Status { return {}; };
    cfg.alpn = {"http/1.1"};
    if (raw) {
      auto t = netio::TLSClient(base::Context(), *raw, cfg);
      if (t) conn_ = *t;
    }
  }
  bool Get() {
    if (!conn_ || !conn_->Write("GET / HTTP/1.1\r\nHost: h2.test\r\n\r\n")) return false;
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        size_t len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
        size_t need = end + 4 + len;
        while (buf_.size() < need) {
          if (!Fill()) return false;
        }
        bool ok = buf_.starts_with("HTTP/1.1 200") && len == 64;
        buf_.erase(0, need);
        return ok;
      }
      if (!Fill()) return false;
    }
  }

 private:
  bool Fill() {
    char b[4096];
    auto n = conn_->Read(b, sizeof b);
    if (!n || *n == 0) return false;
    buf_.append(b, *n);
    return true;
  }
  std::shared_ptr<netio::TLSConn> conn_;
  std::string buf_;
};

// HTTP/2: `n` streams sent at once, then read until each has ended.
class H2 {
 public:
  explicit H2(const std::string& addr) {
    auto c = h2test::Client::Dial(addr);
    if (c && (*c)->Preface()) c_ = std::move(*c);
  }
  bool Get(int n) {
    if (!c_) return false;
    for (int i = 0; i < n; ++i) {
      if (!c_->Request(next_ + 2 * static_cast<uint32_t>(i), "GET", "/")) return false;
    }
    next_ += 2 * static_cast<uint32_t>(n);
    int ended = 0;
    while (ended < n) {
      auto f = c_->Next();
      if (!f || f->type == h2test::kRstStream || f->type == h2test::kGoAway) return false;
      if ((f->type == h2test::kData || f->type == h2test::kHeaders) &&
          (f->flags & h2test::kEndStream)) {
        ++ended;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<h2test::Client> c_;
  uint32_t next_ = 1;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// [0] HTTP/1.1 (the reference), [1] HTTP/2.
void Report(benchmark::State& state, const std::vector<std::vector<double>>& lat_us,
            const std::vector<double>& secs, double per_side) {
  const char* names[] = {"h1", "h2"};
  double rps[2], p50[2], p99[2];
  for (int i = 0; i < 2; ++i) {
    rps[i] = per_side / secs[i];
    p50[i] = Percentile(lat_us[i], 0.50);
    p99[i] = Percentile(lat_us[i], 0.99);
    state.counters[fmt::format("{}_rps", names[i])] = rps[i];
    state.counters[fmt::format("{}_p50_us", names[i])] = p50[i];
    state.counters[fmt::format("{}_p99_us", names[i])] = p99[i];
  }
  state.counters["h2_h1_rps_ratio"] = rps[1] / rps[0];
  state.counters["h2_h1_p50_ratio"] = p50[1] / p50[0];
  state.counters["h2_h1_p99_ratio"] = p99[1] / p99[0];
}

// One connection of each, one request at a time, in turn.
void BM_Sequential(benchmark::State& state) {
  Rig& rig = TheRig();
  H1 h1(rig.addr);
  H2 h2(rig.addr);
  std::vector<std::vector<double>> lat(2);
  std::vector<double> secs(2, 0);
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto t0 = Clock::now();
      bool ok = i == 0 ? h1.Get() : h2.Get(1);
      if (!ok) state.SkipWithError("a request failed");
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      lat[static_cast<size_t>(i)].push_back(s * 1e6);
      secs[static_cast<size_t>(i)] += s;
    }
  }
  Report(state, lat, secs, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Sequential)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Eight requests in flight, as a browser loads a page: HTTP/1.1 on eight
// connections (a thread each, 100 requests), HTTP/2 as eight streams at a
// time on one connection (100 rounds). Latency is per request on HTTP/1.1
// and per round of eight on HTTP/2.
void BM_EightInFlight(benchmark::State& state) {
  Rig& rig = TheRig();
  constexpr int kConns = 8, kEach = 100;
  std::vector<std::unique_ptr<H1>> h1s;
  for (int i = 0; i < kConns; ++i) h1s.push_back(std::make_unique<H1>(rig.addr));
  H2 h2(rig.addr);
  std::vector<std::vector<double>> lat(2);
  std::vector<double> secs(2, 0);
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kConns);
    std::atomic<bool> bad{false};
    auto t0 = Clock::now();
    std::vector<std::thread> ths;
    for (int i = 0; i < kConns; ++i) {
      ths.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          auto r0 = Clock::now();
          if (!h1s[static_cast<size_t>(i)]->Get()) bad = true;
          per[static_cast<size_t>(i)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
        }
      });
    }
    for (auto& t : ths) t.join();
    secs[0] += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& p : per) lat[0].insert(lat[0].end(), p.begin(), p.end());

    t0 = Clock::now();
    for (int j = 0; j < kEach; ++j) {
      auto r0 = Clock::now();
      if (!h2.Get(kConns)) bad = true;
      lat[1].push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
    }
    secs[1] += std::chrono::duration<double>(Clock::now() - t0).count();
    if (bad) state.SkipWithError("a request failed");
  }
  Report(state, lat, secs, static_cast<double>(state.iterations()) * kConns * kEach);
}
BENCHMARK(BM_EightInFlight)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace
