// The home UDP port: the one port WireGuard listens on, kept the same across
// restarts so that peers, router mappings and the device document keep it.
//
// A saved network's home port is pinned by the command line, remembered in
// the slot's "listen-port" file, or picked the first time from random ports
// outside the system's ephemeral range. The engine starts on it, falls back
// to any free port when it is taken, and the daemon's reclaim task tries to
// move it home every 30 s. The same candidates serve the LAN door.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace dovand {

inline constexpr int kFirstPortTries = 8;
inline constexpr uint32_t kIANAEphemeralFirst = 49152;
inline constexpr uint32_t kIANAEphemeralLast = 65535;
inline constexpr base::Duration kHomePortRetryEvery = std::chrono::seconds(30);
inline constexpr std::string_view kListenPortFile = "listen-port";

inline constexpr std::string_view kSourcePinned = "pinned";
inline constexpr std::string_view kSourceRemembered = "remembered";
inline constexpr std::string_view kSourceFirst = "first";
inline constexpr std::string_view kSourceFallback = "fallback";

// Where the home port stands; kept under the daemon lock.
struct ListenPortState {
  int Home = 0;
  std::string Source;      // "pinned", "remembered", "first" or "fallback"
  std::string HomeSource;  // the plan's source: "pinned", "remembered" or "first"
  base::WallTime Since{};  // when the fallback began; zero when not on one
  std::string Reason;      // why the home port is not in use; empty when it is
};

struct HomePlan {
  int port = 0;  // 0 while still to be picked
  std::string source;
};

// A pinned port wins, then the remembered one, else "first".
HomePlan HomePortPlan(int64_t pinned, const std::filesystem::path& slot_dir);

// The port in the slot's file, 0 when it is missing, unreadable or no port.
int RememberedPort(const std::filesystem::path& slot_dir, std::string_view file);
// Writes the port and a newline to the file through "<file>.tmp" (0600).
base::Status RememberPort(const std::filesystem::path& slot_dir, std::string_view file, int port);
inline base::Status RememberListenPort(const std::filesystem::path& slot_dir, int port) {
  return RememberPort(slot_dir, kListenPortFile, port);
}

// The system's ephemeral range as read (on Linux from
// /proc/sys/net/ipv4/ip_local_port_range), or none when it cannot be read.
std::optional<std::pair<uint32_t, uint32_t>> OSEphemeralRange();
// The range to avoid: the one read when it is sane (first > 0, last >=
// first, last <= 65535), else 49152-65535.
std::pair<uint32_t, uint32_t> EphemeralRange(
    const std::optional<std::pair<uint32_t, uint32_t>>& read);

// Up to n distinct ports in 1024-65535 outside [lo, hi]; pick(total) gives
// a uniform integer in [0, total).
std::vector<int> FirstPortCandidates(uint32_t lo, uint32_t hi, int n,
                                     const std::function<uint64_t(uint64_t)>& pick);
// Candidates outside the system's range, picked at random.
std::vector<int> FirstListenPortCandidates(int n);

// No error when the port can be bound for UDP now on IPv4 and (unless the
// system has no IPv6) on IPv6; the IPv6 probe takes the IPv6 port alone.
base::Status UDPPortFree(int port);

// Starts an engine on the home port (or, for "first", on the candidates in
// order, then any port), falling back to any free port when the home port
// is taken. The constructor gets the port to bind (0: any). On a fallback
// the state says "fallback" with the first failure as its reason.
template <class Engine>
struct Opened {
  std::shared_ptr<Engine> engine;
  ListenPortState state;
};

template <class Engine>
base::Result<Opened<Engine>> OpenEngine(
    int home, std::string_view source, const std::function<std::vector<int>()>& candidates,
    const std::function<base::Result<std::shared_ptr<Engine>>(int port)>& new_engine,
    const std::function<int(const Engine&)>& bound_port, base::WallTime now,
    const std::function<void(std::string_view)>& logf) {
  if (source == kSourceFirst) {
    std::vector<base::Error> failures;
    for (int port : candidates()) {
      auto e = new_engine(port);
      if (e) {
        return Opened<Engine>{*e, {port, std::string(kSourceFirst), std::string(kSourceFirst)}};
      }
      failures.push_back(e.error());
    }
    auto any = new_engine(0);
    if (!any) {
      failures.push_back(any.error());
      return base::Fail(base::Join(std::move(failures)));
    }
    int bound = bound_port(**any);
    return Opened<Engine>{*any, {bound, std::string(kSourceFirst), std::string(kSourceFirst)}};
  }
  auto at_home = new_engine(home);
  if (at_home) {
    return Opened<Engine>{*at_home, {home, std::string(source), std::string(source)}};
  }
  logf(fmt::format(
      "dovand: the home UDP port {} ({}) could not be bound ({}); running on a fallback port and "
      "asking for {} again",
      home, source, at_home.error(), home));
  auto any = new_engine(0);
  if (!any) return base::Fail(base::Join({at_home.error(), any.error()}));
  return Opened<Engine>{
      *any, {home, std::string(kSourceFallback), std::string(source), now, at_home.error().text()}};
}

}  // namespace dovand
