// Engine: the overlay data plane of one running network. One WireGuard
// device whose packet interface is an interface of the user-space TCP/IP
// stack holding this device's overlay address, the datagram stack beneath
// the device (bindstack/bind_stack.h), the applied peers with their loopback
// proxies, and the ingress doors on the overlay address.
//
// Made by New (engine.cc), which returns with the device up and its UDP
// port bound; driven by the syncer through SetPeers and read back through
// PeerStates (peers.cc); a drain door over its proxies and doors; ended by
// Close, which drains, pauses 200 ms so the last packets leave, and closes
// the device (and with it the sockets and the interface).
//
// Loopback proxies and ingress doors are reached through EngineParts
// (engine/proxies_and_doors.h); the engine runs with the live ones
// (engine/doors/), unless New is handed others.
//
// Threads: the engine runs none of its own but endpoint discovery's server
// tasks (lookups_, joined by Close); the device runs its receive,
// handshake, crypto and packet-reading threads, the relay bind a write and
// a read task per relay leg, and everything here runs on the caller's
// thread.
//
// Locks: mu_ guards the applied peer list, addressedAt_ and closed_, and is
// held across the device's set and get operations of a peer change. The
// door table has its own lock (doors_mu_), never held with mu_. The mapped
// endpoint has its own leaf lock. Readers take a snapshot of the peer list
// under mu_ and use it outside: the list is replaced, never changed.
//
// Secrets: the private key is held for SharedSecret and written to the
// device once; it never reaches a log line, an error text or JSON.
#pragma once

#include <atomic>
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
#include "bindstack/bind_stack.h"
#include "bindstack/relay_session.h"
#include "drain/drain.h"
#include "engine/config.h"
#include "engine/daemon_seams.h"
#include "engine/endpoint_discovery.h"
#include "engine/peer_list.h"
#include "engine/proxies_and_doors.h"
#include "engine/secret_string.h"
#include "netstack/stats.h"
#include "stun/client.h"
#include "wireguard/device.h"

namespace netstack {
class Interface;
}

namespace engine {

class WgDevice;
class DemandHook;
class LiveByAddr;
struct GuardSet;

// The overlay interface's MTU.
inline constexpr int kOverlayMTU = 1280;
// A handshake younger than this means the session is alive.
inline constexpr base::Duration kSessionWindow = base::seconds(180);
// Close's pause between draining and closing the device.
inline constexpr base::Duration kCloseDrain = base::milliseconds(200);
// The overlay UDP port a poke goes to.
inline constexpr uint16_t kPokePort = 9;

// The live state of one applied peer.
struct PeerState {
  std::string DeviceID;
  std::string OverlayIP;                // as configured
  std::string Endpoint;                 // where the device sends now; empty when none or probing
  std::vector<std::string> Candidates;  // while probing, the candidate list
  base::WallTime LastHandshake{};       // zero when none
};

class Engine;

// Builds an engine from cfg (null fails) and the options in order.
base::Result<std::shared_ptr<Engine>> New(const Config* cfg, std::vector<Option> opts = {});

class Engine final : public drain::Door {
 public:
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- the peer set (peers.cc) ----
  // Applies a wanted list: unchanged peers keep their sessions and their
  // loopback ports.
  base::Status SetPeers(const std::vector<Peer>& peers);
  // One state per applied peer, in list order.
  base::Result<std::vector<PeerState>> PeerStates();
  // Moves a peer onto its relay session, and back off it.
  base::Status EngageRelay(std::string_view device_id);
  base::Status DisengageRelay(std::string_view device_id);
  bool RelayEngaged(std::string_view device_id);
  // Device id -> loopback port of its backend proxy.
  std::map<std::string, int> ProxyMap();
  // Device id -> (peer port -> loopback port), for peers with ingress proxies.
  std::map<std::string, std::map<int, int>> IngressProxyMap();
  // Sends one datagram to a peer's overlay address, port 9, so the device
  // handshakes with it when it holds no live session.
  base::Status Poke(std::string_view device_id);

  // ---- path recovery (recovery.cc) ----
  // Reopens the sockets on the same port (or, when that port cannot be had
  // again, on any free port, and says so) and sends every probing peer back
  // to all of its candidates.
  base::Status Rebind();
  // Moves the home UDP port; on failure falls back to the old port, then to
  // any free port, and ListenPort tells where the device ended.
  base::Status MoveListenPort(int port);
  // Sends one probing peer back to all of its candidates, and pokes it.
  base::Status RebindPeer(std::string_view device_id);
  // Starts a cold peer afresh in the device, and pokes it.
  base::Status Redial(std::string_view device_id);

  const std::string& DeviceID() const { return deviceID_; }
  const base::IPAddr& OverlayIP() const { return overlayIP_; }
  // The bound WireGuard UDP port.
  int ListenPort() const { return listenPort_.load(); }

  // The raw X25519 product of this device's key and a peer's public key.
  base::Result<std::string> SharedSecret(std::string_view peer_public_key) const;
  // Installs the dialer of relay sessions on the relay layer.
  void SetRelayDialer(bindstack::RelayDialer dialer);
  // The overlay network, for components that dial or listen on it.
  std::shared_ptr<netstack::Interface> Net() const { return net_; }
  // The user-space stack's counters and TCP connections; the stack's own
  // error, unchanged, when it cannot be read.
  base::Result<netstack::NetstackStats> NetstackStats() const;

  // The public addresses under which others reach the home port.
  Discovery::Found DiscoverEndpoints(const base::Context& ctx);
  // The endpoint a router's port mapping granted ("" clears it).
  base::Status SetMappedEndpoint(std::string_view endpoint);
  std::string MappedEndpoint() const;

  // ---- overlay listeners, doors, dials, callers, use (doors/ingress.cc) ----
  // A listener on the overlay address behind the guard (refusal, demand
  // notice, LAN counting).
  base::Result<std::shared_ptr<netio::Listener>> ListenOverlayRouted(int port);
  // A door on the overlay port bridged to 127.0.0.1 on the same port; a
  // second OpenDoor of a port is a no-op. CloseDoor cuts it at once.
  base::Status OpenDoor(int port);
  base::Status CloseDoor(int port);
  // An overlay TCP connection, counted for InUse while open.
  base::Result<std::shared_ptr<netio::Conn>> DialPeer(const base::Context& ctx,
                                                      std::string_view addr);
  // Whether anything of the peer is live: a proxy flow, a DialPeer
  // connection, a connection from it on an ingress port.
  bool InUse(std::string_view device_id);
  // The current peer at an "ip:port" remote address, or "".
  std::string CallerAt(std::string_view remote);
  // CallerAt, and whether that peer is fenced.
  std::pair<std::string, bool> Fenced(std::string_view remote);
  std::string DeviceAt(const base::IPAddr& addr);
  std::optional<base::IPAddr> AddrOf(std::string_view device_id);

  // A loopback address whose port is one of the peers' proxies is dialled
  // through that proxy without a loopback hop (handled, with the result);
  // anything else is left to the caller (not handled).
  struct LoopbackDial {
    bool handled = false;
    base::Result<std::shared_ptr<netio::Conn>> conn;
  };
  LoopbackDial DialLoopback(const base::Context& ctx, std::string_view addr);

  // ---- the demand hook (doors/ingress.cc) ----
  void SetDemandHook(std::function<void(const std::string& device_id)> fn);
  void Demand(const std::string& device_id);

  // ---- the drain door over every proxy and door; marks the engine closed ----
  void StopAccepting() override;
  base::Status Drain(const base::Context& ctx) override;
  // Drains within the drain window, closes the doors opened by port,
  // pauses kCloseDrain, closes the device. Later calls return the first
  // result.
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<Engine>> New(const Config* cfg, std::vector<Option> opts);
  Engine() = default;

  using PeerList = std::shared_ptr<const std::vector<PeerEntry>>;

  // Under mu_: marks the engine closed and lists the doors (every peer's
  // proxies, then New's ingress doors, then the doors opened by port).
  drain::Doors takeDoors();
  base::Status closeOnce();
  // New's clean-up after a failure once the device exists.
  void abandon();

  PeerList peerSet();
  base::Status registerCandidatesLocked(const std::vector<PeerEntry>& prev,
                                        const std::vector<PeerEntry>& next);
  void clearHandshakeGateLocked(const std::vector<std::string>& keys);
  // Has the device start a handshake with each of these peers (hex keys)
  // at its new endpoint, also over a live session.
  void initiateHandshakesLocked(const std::vector<std::string>& keys);
  base::Status relocatePeer(std::string_view device_id, const std::string& endpoint,
                            bool bounce_cold);
  base::Result<base::AddrPort> pokeTarget(std::string_view device_id);
  // Under mu_: points every peer with two or more candidates at its probe
  // address again, in one set operation; the ids of those peers.
  base::Result<std::vector<std::string>> restartICELocked();
  // Pokes each peer in order; the failures joined.
  base::Status pokeAll(const std::vector<std::string>& device_ids);
  // The demand notice of overlay listeners: fires for the peer at addr.
  void noticed(const base::IPAddr& addr);

  base::Clock* clock_ = nullptr;
  std::string deviceID_;
  base::IPAddr overlayIP_;
  std::string overlayText_;
  int64_t tcpBufferCap_ = 0;
  std::atomic<int> listenPort_{0};
  SecretString privateKey_;  // base64; secret, wiped as it goes
  std::shared_ptr<LANDialer> lan_;
  std::shared_ptr<upstream::Lane> queue_;
  std::set<std::string> denied_, fenced_;

  std::shared_ptr<netstack::Interface> net_;
  bindstack::BindStack binds_;
  std::unique_ptr<stun::Client> stun_;
  // Endpoint discovery's server tasks (a host name lookup may outlive its
  // walk): they use stun_ and clock_, so Close joins them before the
  // device goes, and they go before stun_ does.
  std::shared_ptr<base::TaskGroup> lookups_ = std::make_shared<base::TaskGroup>();
  std::vector<std::string> stunServers_;
  std::string announceEndpoint_;
  wireguard::Logger logger_;
  std::shared_ptr<EngineParts> parts_;
  std::vector<std::shared_ptr<IngressDoor>> ingress_;  // set by New, then unchanged
  std::unique_ptr<WgDevice> device_;

  mutable std::mutex mapped_mu_;  // guards mapped_; a leaf lock
  std::string mapped_;

  std::mutex doors_mu_;  // guards doors_; never held with mu_
  std::map<int, std::shared_ptr<IngressDoor>> doors_;
  bool doorsClosed_ = false;  // Close took the doors: no more may be recorded

  std::shared_ptr<GuardSet> guards_;      // set by New
  std::shared_ptr<LiveByAddr> rawDials_;  // DialPeer's open connections
  std::shared_ptr<DemandHook> demand_;    // set by New

  std::mutex
      mu_;  // guards peers_, addressedAt_, closed_; held across device set/get of a peer change
  PeerList peers_;
  std::map<std::string, base::SteadyTime> addressedAt_;
  bool closed_ = false;

  std::once_flag close_once_;
  base::Status close_result_;
  bool finished_ = false;  // New gave up on this engine; nothing is left to close
};

}  // namespace engine
