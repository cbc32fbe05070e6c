// TcpBridge: carries TCP connections accepted on one listener to a far side
// opened by a dial function, byte for byte in both directions with
// half-close, and drains by telling idle connections from ones that still
// owe an answer.
//
// One bridge serves each loopback peer proxy (127.0.0.1 -> a peer over the
// overlay, engine/doors/peer_proxies.h), each backend ingress port and each
// door (this device's overlay address -> 127.0.0.1, engine/doors/ingress.h).
// A loopback proxy can also be entered without a loopback hop: dialDirect
// registers a flow with no accepted connection (Engine::DialLoopback).
//
// Files: bridge.cc (accepting, dialing, splicing, the flow table),
// bridge_drain.cc (the drain), unreached.cc (the 502 to an unreached
// caller), direct_dial.cc (dialDirect), bridge_ports.cc (the loopback
// ports); bridge_flow.h holds the flow record they share.
//
// Time: the activity stamps, the dial time-out, the drain's passes and the
// wait for an unreached caller's request run on the clock in the bridge's
// timings (the engine's clock; the system clock when none is given).
//
// Threads: one accept task per bridge; per accepted flow one handling task
// and two splice tasks. All are owned by the bridge's task group and end
// when the bridge is drained or cut; the destructor cuts and joins them, so
// the tasks use the bridge through a plain pointer. At most maxFlows flows
// live at once; a task that cannot be started undoes its flow.
//
// Locks: mu_ guards stopping_, listenerClosed_, flows_, listenErr_ and every
// flow's connection list and dial cancel. It is never held while dialing,
// closing a flow's connections or logging (the listener is closed under it).
// The engine calls liveCount and liveFrom under its own lock: the engine's
// lock comes first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/sync.h"
#include "drain/drain.h"
#include "netio/conn.h"

namespace engine {

inline constexpr base::Duration kProxyDialTimeout = base::seconds(20);
inline constexpr base::Duration kFlowQuiet = base::milliseconds(500);
inline constexpr base::Duration kDrainTick = base::milliseconds(50);
inline constexpr base::Duration kUnreachedWait = base::seconds(2);
// Connections one bridge serves at once; past it an accepted connection is
// closed at once and a direct dial fails.
inline constexpr size_t kMaxBridgeFlows = 512;
inline constexpr int kSshPort = 22;

// The bridge's waits and the clock they run on (tests shorten them or hand
// in a manual clock), its cap, and what an unreached caller is told.
struct BridgeTimings {
  base::Duration dialTimeout = kProxyDialTimeout;
  base::Duration quiet = kFlowQuiet;
  base::Duration tick = kDrainTick;
  base::Duration unreached = kUnreachedWait;
  size_t maxFlows = kMaxBridgeFlows;
  // The 502 to an unreached HTTP caller names the dial's error: for callers
  // on this device. A bridge that peers call (a door) says only what it
  // could not reach; the error goes to the log.
  bool unreachedCause = true;
  base::Clock* clock = nullptr;  // SystemClock() when null
};

// Opens the far side; accepted is the local connection (null for a direct
// dial).
using BridgeDial = std::function<base::Result<std::shared_ptr<netio::Conn>>(
    const base::Context& ctx, const std::shared_ptr<netio::Conn>& accepted)>;

// The device logger's error output.
using LineLogger = std::function<void(std::string_view line)>;

class TcpBridge final : public drain::Door {
 public:
  struct Flow;

  ~TcpBridge() override;
  TcpBridge(const TcpBridge&) = delete;
  TcpBridge& operator=(const TcpBridge&) = delete;

  const std::string& what() const { return what_; }
  int localPort() const { return localPort_; }
  bool farIsHTTP() const { return farIsHTTP_; }

  // The Door contract: stop accepting; drain until no flow is left (idle
  // flows ended at each pass, the rest cut when ctx ends). Drain runs once.
  void StopAccepting() override;
  base::Status Drain(const base::Context& ctx) override;
  // A drain within the drain window.
  base::Status Close();
  // A drain whose context has already ended: idle flows ended, the rest
  // cut at once.
  base::Status cut();

  // Live flows, and those whose accepted connection comes from addr.
  size_t liveCount();
  size_t liveFrom(const base::IPAddr& addr);

  // Dials the far side through this bridge without an accepted connection;
  // the flow lives until the returned connection is closed or the bridge
  // cuts it. Fails with "the bridge for %s is stopping" once stopping, and
  // with "the bridge for %s serves %d connections already" at the cap. The
  // connection may outlive the bridge (it stamps on the bridge's clock).
  base::Result<std::shared_ptr<netio::Conn>> dialDirect(const base::Context& ctx);

  friend base::Result<std::shared_ptr<TcpBridge>> startBridge(std::string what,
                                                              std::shared_ptr<netio::Listener> l,
                                                              int local_port, LineLogger logger,
                                                              BridgeDial dial, BridgeTimings t);
  friend base::Result<std::shared_ptr<TcpBridge>> startHTTPBridge(
      std::string what, std::shared_ptr<netio::Listener> l, int local_port, LineLogger logger,
      BridgeDial dial, BridgeTimings t);

 private:
  TcpBridge(std::string what, int local_port, BridgeDial dial, bool far_is_http,
            std::shared_ptr<netio::Listener> l, LineLogger logger, BridgeTimings t);
  static base::Result<std::shared_ptr<TcpBridge>> make(std::string what,
                                                       std::shared_ptr<netio::Listener> l,
                                                       int local_port, LineLogger logger,
                                                       BridgeDial dial, bool far_is_http,
                                                       BridgeTimings t);

  void logf(std::string_view msg);
  void acceptLoop();
  // Registers an accepted flow and starts its handler; false when the
  // bridge is stopping (the caller stops accepting). A refused connection
  // (at the cap, or no thread for its handler) is closed here.
  bool serve(const std::shared_ptr<netio::Conn>& conn);
  void handle(const std::shared_ptr<Flow>& f);
  void splice(const std::shared_ptr<netio::Conn>& dst, const std::shared_ptr<netio::Conn>& src,
              std::atomic<int64_t>& stamp);
  void answerUnreached(const std::shared_ptr<netio::Conn>& c, const base::Error& dial_err);
  void endFlow(const std::shared_ptr<Flow>& f);
  // Turns the overlay keepalive on for a dialled far side and adds it to the
  // flow; false (nothing added) when the flow was ended meanwhile.
  bool adoptFar(const std::shared_ptr<Flow>& f, const std::shared_ptr<netio::Conn>& far);
  void unregister(const std::shared_ptr<Flow>& f);
  bool idle(const Flow& f, int64_t now) const;
  int64_t now() const;
  base::Status drainOnce(const base::Context& ctx);

  const std::string what_;
  const int localPort_;
  const BridgeDial dial_;
  const bool farIsHTTP_;
  const std::shared_ptr<netio::Listener> listener_;
  const LineLogger logger_;
  const BridgeTimings timings_;
  base::Clock& clock_;                // timings_.clock, or the system clock
  const base::SteadyTime clockBase_;  // stamps count from here (plus one)
  base::Context ctx_;                 // ends when the bridge is finished or cut
  base::CancelFunc cancel_;
  base::WaitGroup running_;  // the accept task and every live flow
  base::TaskGroup tasks_;

  std::mutex mu_;  // see the file comment
  bool stopping_ = false;
  bool listenerClosed_ = false;
  std::set<std::shared_ptr<Flow>> flows_;
  bool atCap_ = false;  // the last connection was refused at the cap (logged once)
  base::Error listenErr_;

  std::atomic<bool> quiet_{false};  // stopped accepting: logs are dropped
  std::once_flag drainOnce_;
  base::Status drainResult_;
};

// Starts the bridge's accept task; fails only when no thread can be made
// for it (the listener is closed then).
base::Result<std::shared_ptr<TcpBridge>> startBridge(std::string what,
                                                     std::shared_ptr<netio::Listener> l,
                                                     int local_port, LineLogger logger,
                                                     BridgeDial dial, BridgeTimings t = {});
base::Result<std::shared_ptr<TcpBridge>> startHTTPBridge(std::string what,
                                                         std::shared_ptr<netio::Listener> l,
                                                         int local_port, LineLogger logger,
                                                         BridgeDial dial, BridgeTimings t = {});

// Cuts each bridge; the errors joined in order.
base::Status cutBridges(const std::vector<std::shared_ptr<TcpBridge>>& bridges);

// A listener on 127.0.0.1 at the first candidate port (positive ones, in
// order) that is free, else at any free port; only the last attempt's
// failure is an error.
struct LoopbackListener {
  std::shared_ptr<netio::Listener> listener;
  int port = 0;
};
base::Result<LoopbackListener> listenLoopback(std::initializer_list<int> candidates);

// FNV-1a-32 of the device id, modulo 10000, plus 20000.
int StableProxyPort(std::string_view device_id);
// The port the chain set asks for a station's loopback proxy: the same.
int PreferredProxyPort(std::string_view device_id);
// FNV-1a-32 of "<id>/<port>", modulo 10000, plus 10000.
int StableIngressProxyPort(std::string_view device_id, int port);

}  // namespace engine
