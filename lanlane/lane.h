// The LAN lane: kernel TCP between two devices of one network on the same
// local network, carrying a peer's traffic instead of the overlay.
//
// The lane knows the admitted peers that publish a LAN door, dials a peer's
// door within a short patience (400 ms) and runs the client handshake
// (lanlane/handshake.h), and keeps per-peer state: the door address that
// worked, consecutive failures and their backoff (2 s doubling to 60 s), a
// spare proven connection left by a handshake that finished after the
// patience, why the lane is not carrying, and the peer's LAN and overlay
// byte counts (lanlane/counting.h). It is the engine's LANDialer: the
// loopback peer proxies call Dial first and pass overlay connections
// through Wrap; the overlay listeners pass accepted ones through Count.
// Listen opens the lane's door (lanlane/door.h); Status reports one peer
// (lanlane/status.cc).
//
// Threads: every operation may be called from any thread. Each dial runs on
// its caller's thread and starts one handshake task per answered
// candidate; a handshake that outlives the patience settles on its own task
// (tasks_), which Close waits for.
//
// Locks: mu_ guards the maps, the closed flag and every peerState field but
// the counters; it is never held while dialing, handshaking, waiting for a
// result or closing a connection. The switch is an atomic; each rate ring
// has its own lock. A handshake's result slot has a lock taken after mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/sync.h"
#include "engine/daemon_seams.h"
#include "lanlane/counting.h"
#include "lanlane/handshake.h"
#include "netio/conn.h"
#include "netio/tls.h"

namespace upstream {
class Lane;
}

namespace lanlane {

inline constexpr base::Duration kDefaultDialTimeout = base::milliseconds(400);
inline constexpr base::Duration kBackoffFloor = base::seconds(2);
inline constexpr base::Duration kBackoffCeiling = base::seconds(60);
inline constexpr base::Duration kSpareLife = base::seconds(30);
// TCP keep-alive of every lane connection: first probe after 10 s idle,
// then every 5 s, three unanswered probes end it.
inline constexpr int kKeepaliveIdleSeconds = 10;
inline constexpr int kKeepaliveIntervalSeconds = 5;
inline constexpr int kKeepaliveProbes = 3;
// Connections a door proves at once; one beyond is closed unread.
inline constexpr size_t kMaxProving = 64;

inline constexpr std::string_view kReasonOff = "the lane is switched off";

using LogFunc = std::function<void(std::string_view line)>;

struct Config {
  std::string SelfID;
  SecretFunc SharedSecret;
  // Device ids the door refuses (may be empty).
  std::function<bool(std::string_view device_id)> Refuse;
  std::string OwnBuild;
  base::Duration DialTimeout{0};  // kDefaultDialTimeout when 0 or less
  LogFunc Logf;                   // nothing is logged when empty
  std::shared_ptr<upstream::Lane> Queue;
  base::Clock* Now = nullptr;  // SystemClock() when null
  // Settings a test shortens.
  base::Duration HandshakeTimeout{0};  // kHandshakeTimeout when 0
  size_t MaxProving = 0;               // kMaxProving when 0
};

struct Peer {
  std::string DeviceID;
  std::string PublicKey;
  std::string OverlayIP;
  std::vector<base::IPAddr> Addrs;  // LAN addresses worth trying, in order
  int DoorPort = 0;                 // 0: the peer publishes no door
  std::string Build;
};

// One peer's lane facts for status (JSON keys in the comments; "?" left out
// when empty).
struct PeerLane {
  std::string Lane;             // "lane": "lan" or "overlay"
  std::string Door;             // "door" ?
  std::string Reason;           // "reason" ?
  uint64_t LANBytes = 0;        // "lan_bytes"
  uint64_t OverlayBytes = 0;    // "overlay_bytes"
  std::string PeerBuild;        // "peer_build" ?
  double LANRateMbitS = 0;      // "lan_rate_mbit_s"
  double OverlayRateMbitS = 0;  // "overlay_rate_mbit_s"
  double LANPeakMbitS = 0;      // "lan_peak_mbit_s"
  double OverlayPeakMbitS = 0;  // "overlay_peak_mbit_s"
  std::string Finding;          // "lane_finding" ?
};
inline constexpr base::Duration kFindingAfter = base::minutes(5);

class Door;

class Lane final : public engine::LANDialer, public std::enable_shared_from_this<Lane> {
 public:
  // Never fails; a certificate that cannot be made is logged and the doors
  // then refuse every handshake while dialing still works.
  static std::shared_ptr<Lane> New(Config cfg);
  ~Lane() override;

  void SetEnabled(bool on);
  bool Enabled() const { return enabled_.load(); }
  void SetPeers(const std::vector<Peer>& peers);

  // engine::LANDialer
  std::shared_ptr<netio::Conn> Count(std::string_view device_id,
                                     std::shared_ptr<netio::Conn> conn) override;
  std::shared_ptr<netio::Conn> Dial(const base::Context& ctx, std::string_view device_id) override {
    return DialTarget(ctx, device_id, kTargetBackend);
  }
  std::shared_ptr<netio::Conn> Wrap(std::string_view device_id,
                                    std::shared_ptr<netio::Conn> conn) override;

  // A proven connection to the peer's door for target, or null: the caller
  // then uses the overlay, and the reason lands in the peer's state.
  std::shared_ptr<netio::Conn> DialTarget(const base::Context& ctx, std::string_view device_id,
                                          std::string_view target);
  bool Carries(std::string_view device_id);
  std::string Reason(std::string_view device_id);
  PeerLane Status(std::string_view device_id, std::string_view tier, bool online);

  // The door (lanlane/door.h): port 0 takes any free port; route maps a
  // target to the "host:port" serving it ("" for none); token is the
  // peer-stamp token; logf null means the lane's.
  using Route = std::function<std::string(std::string_view target)>;
  base::Result<std::shared_ptr<Door>> Listen(int port, Route route, std::string token,
                                             LogFunc logf = nullptr);

  void Close();

  // ---- used by the door ----
  base::Result<std::pair<std::shared_ptr<netio::Conn>, Proven>> proveServer(
      std::shared_ptr<netio::Conn> raw);
  std::string overlayIPOf(std::string_view device_id);
  void untrackLive(std::string_view device_id, const netio::Conn* conn);
  void addDoor(const std::shared_ptr<Door>& d);
  void dropDoor(const Door* d);
  size_t maxProving() const { return cfg_.MaxProving; }
  void log(std::string_view line) const {
    if (cfg_.Logf) cfg_.Logf(line);
  }
  base::Clock& clock() const { return *cfg_.Now; }
  const std::shared_ptr<upstream::Lane>& queue() const { return cfg_.Queue; }

 private:
  explicit Lane(Config cfg);

  struct Spare {
    std::shared_ptr<netio::Conn> conn;
    std::string target;
    base::SteadyTime at{};
  };
  struct PeerState {
    bool good = false;
    std::optional<base::AddrPort> door;
    int fails = 0;
    std::optional<base::SteadyTime> badUntil;
    std::string reason;
    std::shared_ptr<std::atomic<uint64_t>> lan = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> overlay = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<Ring> lanRing = std::make_shared<Ring>();
    std::shared_ptr<Ring> overlayRing = std::make_shared<Ring>();
    std::optional<base::SteadyTime> overlaySince;
    std::string tier;
    bool tierSeen = false;
    std::optional<base::AddrPort> handshaking;
    std::optional<Spare> spare;
  };
  struct Attempt;  // one handshake's result slot (lane.cc)

  // All with mu_ held.
  PeerState& stateOf(const std::string& id);
  std::vector<std::shared_ptr<netio::Conn>> forget(PeerState& st);
  void onLane(PeerState& st, const base::AddrPort& at);
  void failed(const std::string& id, PeerState& st, const base::Error& err);
  std::string noDoorReason(const Peer* p) const;
  std::shared_ptr<netio::Conn> takeSpare(PeerState& st, std::string_view target,
                                         base::SteadyTime now,
                                         std::vector<std::shared_ptr<netio::Conn>>& to_close);
  std::string finding(const std::string& id, const PeerLane& rec, std::string_view tier,
                      bool online, base::SteadyTime now);

  std::shared_ptr<netio::Conn> countLAN(PeerState& st, std::shared_ptr<netio::Conn> c);
  void settle(std::string id, std::string target, base::AddrPort at,
              std::shared_ptr<netio::Conn> raw,
              base::Result<std::shared_ptr<netio::TLSConn>> result);
  std::optional<std::string> admittedKey(std::string_view device_id);
  std::optional<std::string> doorAdmits(std::string_view device_id);

  Config cfg_;
  std::shared_ptr<const netio::TLSCertificate> cert_;
  std::atomic<bool> enabled_{false};

  std::mutex mu_;  // guards everything below
  std::map<std::string, Peer, std::less<>> peers_;
  std::map<std::string, PeerState, std::less<>> state_;
  std::map<std::string, std::set<std::shared_ptr<netio::Conn>>, std::less<>> live_;
  std::map<const Door*, std::weak_ptr<Door>> doors_;
  std::set<std::shared_ptr<netio::Conn>> handshakes_;
  bool closed_ = false;

  base::TaskGroup tasks_;  // handshake tasks, and the settles they turn into
};

// Sets the lane's TCP keep-alive on a kernel connection (others are left).
base::Status laneKeepalive(netio::Conn& c);

}  // namespace lanlane
