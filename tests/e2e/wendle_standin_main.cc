// wendle-standin: a station's Wendle as the end-to-end tests need one: an
// HTTP server on 127.0.0.1:<port> that names its device and tells what
// the peer stamp said. GET /slow?ms=N answers after N milliseconds; GET
// /bytes?n=N answers N bytes (with their Content-Length), for bulk
// transfers. GET /assets/<name>?n=N&ms=M answers N bytes marked immutable,
// a 64 KiB piece every M milliseconds. GET /api and /api/core/v1/station-wendles answer as a
// Wendle's wire names and station list do; the list names as serving the
// device id in the file WENDLE_SERVING_FILE names (none while it is
// missing or empty).
//
//   wendle-standin <port> <name> [<listen host>]
//
// The listen host (127.0.0.1 by default) lets a benchmark reach the same
// server from outside its namespace (0.0.0.0).
//
// Prints "listening" on standard error once it listens and serves until SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fstream>

#include <fmt/format.h>

#include "http/server.h"
#include "netio/kernel.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fmt::print(stderr, "usage: wendle-standin <port> <name> [<listen host>]\n");
    return 2;
  }
  const std::string name = argv[2];
  const std::string host = argc == 4 ? argv[3] : "127.0.0.1";
  auto listener = netio::Listen("tcp", fmt::format("{}:{}", host, argv[1]));
  if (!listener) {
    fmt::print(stderr, "wendle-standin: {}\n", listener.error());
    return 1;
  }
  const char* serving_env = std::getenv("WENDLE_SERVING_FILE");
  const std::string serving_file = serving_env ? serving_env : "";
  http::ServerConfig cfg;
  cfg.handler = [name, serving_file](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/api") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(
          R"({"core_root":"/api","core_version":1,"core_systems":[{"p":"*","s":"core"}]})");
      return;
    }
    if (r.url.path == "/api/core/v1/station-wendles") {
      std::string serving;
      if (!serving_file.empty()) std::getline(std::ifstream(serving_file), serving);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(
          serving.empty()
              ? std::string(R"({"wendles":[]})")
              : fmt::format(R"({{"wendles":[{{"device_id":"{}","serving":true}}]}})", serving));
      return;
    }
    if (r.url.path == "/bytes") {
      uint64_t n = 0;
      auto at = r.url.raw_query.find("n=");
      if (at != std::string::npos) n = std::strtoull(r.url.raw_query.c_str() + at + 2, nullptr, 10);
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(n));
      static const std::string chunk(64 << 10, 'w');
      while (n > 0) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(n, chunk.size()));
        if (!w.Write(chunk.data(), len)) return;
        n -= len;
      }
      return;
    }
    if (r.url.path.starts_with("/assets/")) {
      // An immutable file of n bytes, each 64 KiB piece ms after the last:
      // what a browser's fingerprinted static files look like, slowly.
      uint64_t n = 0;
      int ms = 0;
      if (auto at = r.url.raw_query.find("n="); at != std::string::npos)
        n = std::strtoull(r.url.raw_query.c_str() + at + 2, nullptr, 10);
      if (auto at = r.url.raw_query.find("ms="); at != std::string::npos)
        ms = std::atoi(r.url.raw_query.c_str() + at + 3);
      w.Header().Set("Content-Type", "application/javascript");
      w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
      w.Header().Set("Content-Length", std::to_string(n));
      static const std::string piece(64 << 10, 'a');
      while (n > 0) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(n, piece.size()));
        if (!w.Write(piece.data(), len) || !w.Flush()) return;
        n -= len;
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      return;
    }
    if (r.url.path == "/slow") {
      int ms = 0;
      auto at = r.url.raw_query.find("ms=");
      if (at != std::string::npos) ms = std::atoi(r.url.raw_query.c_str() + at + 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    const std::string body = fmt::format(
        "{}'s Wendle\npath: {}\npeer-device: {}\npeer-address: {}\npeer-token: {}\n", name,
        r.url.path, r.header.Get("X-Coravel-Peer-Device"), r.header.Get("X-Coravel-Peer-Address"),
        r.header.Get("X-Coravel-Peer-Token").empty() ? "none" : "set");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(body);
  };
  http::Server server(std::move(cfg));
  std::thread serving([&] { (void)server.Serve(*listener); });
  fmt::print(stderr, "listening\n");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Close();
  serving.join();
  return 0;
}
