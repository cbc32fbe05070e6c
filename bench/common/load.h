// Load shared by the HTTP benchmarks: a client transport that keeps enough
// idle connections for every client, bursts of keep-alive requests from
// several clients at once with each request's time, and percentiles.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "http/client.h"

namespace benchload {

inline std::shared_ptr<http::Transport> ClientTransport() {
  http::TransportConfig cfg;
  cfg.max_idle_conns_per_host = 64;
  return http::Transport::New(cfg);
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// `clients` clients at once, each sending `each` requests with fetch over a
// client of its own on the shared transport. Appends every request's time
// (microseconds) to lat, sets *failed when a request failed, and gives the
// burst's wall time in seconds.
inline double Burst(int clients, int each, const std::shared_ptr<http::Transport>& transport,
                    const std::function<bool(http::Client&)>& fetch, std::vector<double>& lat,
                    bool* failed) {
  std::vector<std::vector<double>> per(static_cast<size_t>(clients));
  std::atomic<bool> bad{false};
  std::vector<std::thread> ths;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    ths.emplace_back([&, i] {
      http::Client c(transport);
      for (int j = 0; j < each; ++j) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!fetch(c)) bad = true;
        per[static_cast<size_t>(i)].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
    });
  }
  for (auto& t : ths) t.join();
  for (auto& v : per) lat.insert(lat.end(), v.begin(), v.end());
  if (bad && failed) *failed = true;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace benchload
