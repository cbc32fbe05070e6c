// The queue lane: on a station, the paths under some prefixes are served by
// another local program on a loopback port instead of the backend.
//
// The stamped ingress and the LAN door offer each request to Take (from
// their rewrite step) and send through the lane's RoundTripper. Every
// connection to the lane is dialled afresh: a lane that refuses it
// ("down") sends the request to the backend it would have gone to; a lane
// that takes connections but stops answering its health check ("wedged",
// found by Probe) gets nothing until it answers again, and replayable
// requests caught in flight are sent again to the backend.
//
// Threads: Probe is one task for the whole run; RoundTrip and the dial run
// on the proxies' request threads. Flags, counters and the verdict are
// atomics or held under a leaf lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "http/client.h"
#include "http/proxy.h"

namespace upstream {

inline constexpr base::Duration kLaneHealthEvery = std::chrono::seconds(2);
inline constexpr base::Duration kLaneHealthTimeout = std::chrono::seconds(3);
inline constexpr int kLaneWedgedAfter = 2;
inline constexpr base::Duration kLaneDialTimeout = std::chrono::seconds(1);
// Dial limit toward the backend when the lane is passed over.
inline constexpr base::Duration kLaneFallbackDialTimeout = std::chrono::seconds(20);

using Logf = std::function<void(std::string)>;

// Settings a test shortens; the defaults are the constants above.
struct LaneSettings {
  base::Duration health_every = kLaneHealthEvery;
  base::Duration health_timeout = kLaneHealthTimeout;
  int wedged_after = kLaneWedgedAfter;
  base::Duration dial_timeout = kLaneDialTimeout;
  base::Duration fallback_dial_timeout = kLaneFallbackDialTimeout;
  base::Clock* clock = nullptr;  // SystemClock() when null
  // How connections are opened (to the lane and to the backend); the
  // default dials kernel TCP.
  http::DialFunc dial;
};

// Checks a configured prefix; the daemon refuses its options on an error.
base::Status CheckLanePrefix(std::string_view prefix);

class Lane : public std::enable_shared_from_this<Lane> {
 public:
  // Null for port 0. Prefixes lose trailing "/"; they are not checked here.
  static std::shared_ptr<Lane> New(int port, std::vector<std::string> prefixes, Logf logf = nullptr,
                                   LaneSettings settings = {});

  // The path equals a prefix or lies below one (/jobs covers /jobs and
  // /jobs/7, not /jobsx).
  bool Covers(std::string_view path) const;
  // When the incoming path is covered: remembers the outgoing request's
  // host (the backend) as its fallback, points it at the lane, and returns
  // true. Otherwise leaves it and returns false.
  bool Take(http::ProxyRequest& pr) const;
  // A transport that sends the requests Take marked to the lane (with the
  // fallbacks above) and every other request through base.
  std::shared_ptr<http::RoundTripper> RoundTripper(std::shared_ptr<http::RoundTripper> base);
  // The health loop; returns when ctx ends.
  void Probe(const base::Context& ctx);

  int Port() const { return port_; }
  const std::string& Addr() const { return addr_; }
  const std::vector<std::string>& Prefixes() const { return prefixes_; }
  uint64_t Fallbacks() const { return fallbacks_.load(); }
  uint64_t Resent() const { return resent_.load(); }
  bool FallingBack() const { return down_.load(); }
  bool Wedged() const { return wedged_.load(); }

  class Tripper;  // lane.cc

 private:
  Lane(int port, std::vector<std::string> prefixes, Logf logf, LaneSettings settings);

  struct Verdict {
    base::Context ctx;
    base::CancelFunc cancel;
  };
  std::shared_ptr<Verdict> CurrentVerdict() const;
  void FreshVerdict();
  void EndVerdict();

  base::Result<std::shared_ptr<netio::Conn>> Dial(const base::Context& ctx);
  base::Result<std::shared_ptr<netio::Conn>> DialWithin(const base::Context& ctx,
                                                        const std::string& addr,
                                                        base::Duration limit);
  void Log(std::string line) const { logf_(std::move(line)); }

  int port_;
  std::string addr_;
  std::vector<std::string> prefixes_;
  Logf logf_;
  LaneSettings settings_;
  std::shared_ptr<http::Transport> transport_;  // no keep-alive, dials through Dial
  std::atomic<uint64_t> fallbacks_{0};
  std::atomic<uint64_t> resent_{0};
  std::atomic<bool> down_{false};
  std::atomic<bool> wedged_{false};

  mutable std::mutex verdict_mu_;  // guards verdict_; a leaf lock
  std::shared_ptr<Verdict> verdict_;
};

}  // namespace upstream
