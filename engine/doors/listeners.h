// The wrappers every overlay listener of the engine goes through, and the
// live-connection counts the syncer's lease keeping reads.
//
// - DeniedListener refuses callers the daemon denies (or, at the backend
//   port, fences): their connection is closed before any byte is read or
//   written, and they reach neither the demand hook nor a counter.
// - LaneCountedListener hands each connection from a known peer to the LAN
//   lane's Count, so overlay traffic is counted per peer.
// - CountingListener counts open connections per caller address in a
//   LiveByAddr (the stamped ingress); CountedConn uncounts on Close.
// - GuardSet builds the chains: guard (every overlay listener) and
//   guardService (the backend port).
//
// Guards run on the accepting thread of each listener. LiveByAddr's lock
// is a leaf lock, taken after the engine's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "engine/daemon_seams.h"
#include "netio/conn.h"

namespace engine {

inline constexpr std::string_view kDeniedReason = "a denied peer (-deny-peer)";
inline constexpr std::string_view kFencedReason =
    "a fenced peer (-fence-peer): its calls come through the CDN";

// Open connections per overlay address.
class LiveByAddr {
 public:
  void add(const base::IPAddr& a);
  void remove(const base::IPAddr& a);
  int count(const base::IPAddr& a) const;

 private:
  mutable std::mutex mu_;  // guards n_; a leaf lock
  std::map<base::IPAddr, int> n_;
};

// A connection that runs a release action once, after its Close.
class CountedConn final : public netio::WrappedConn {
 public:
  CountedConn(std::shared_ptr<netio::Conn> inner, std::function<void()> release)
      : netio::WrappedConn(std::move(inner)), release_(std::move(release)) {}
  ~CountedConn() override;

  // Closes the inner connection, then releases; half-closing does not release.
  base::Status Close() override;

 private:
  void release();
  std::once_flag once_;
  std::function<void()> release_;
};

// A connection counted in live until it is closed.
std::shared_ptr<netio::Conn> countIn(const std::shared_ptr<LiveByAddr>& live, const base::IPAddr& a,
                                     std::shared_ptr<netio::Conn> c);

// The caller's address of a remote address text "ip:port" (an IPv4-mapped
// address unmapped), or an invalid address when it does not parse.
base::IPAddr callerIP(std::string_view remote);

// A wrapper whose Close and LocalAddr are the inner listener's.
class ListenerWrapper : public netio::Listener {
 public:
  explicit ListenerWrapper(std::shared_ptr<netio::Listener> inner) : inner_(std::move(inner)) {}
  base::Status Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  std::shared_ptr<netio::Listener> inner_;
};

class CountingListener final : public ListenerWrapper {
 public:
  CountingListener(std::shared_ptr<netio::Listener> inner, std::shared_ptr<LiveByAddr> live)
      : ListenerWrapper(std::move(inner)), live_(std::move(live)) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override;

 private:
  std::shared_ptr<LiveByAddr> live_;
};

// What a Refusal test says of a caller.
struct Refusal {
  std::string deviceID;
  std::string_view reason;
  bool refused = false;
};
using RefusalTest = std::function<Refusal(std::string_view remote)>;

class DeniedListener final : public ListenerWrapper {
 public:
  DeniedListener(std::shared_ptr<netio::Listener> inner, RefusalTest test,
                 std::function<void(std::string_view)> log)
      : ListenerWrapper(std::move(inner)), test_(std::move(test)), log_(std::move(log)) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override;

 private:
  RefusalTest test_;
  std::function<void(std::string_view)> log_;
};

class LaneCountedListener final : public ListenerWrapper {
 public:
  LaneCountedListener(
      std::shared_ptr<netio::Listener> inner,
      std::function<std::shared_ptr<netio::Conn>(std::shared_ptr<netio::Conn>)> count)
      : ListenerWrapper(std::move(inner)), count_(std::move(count)) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override;

 private:
  std::function<std::shared_ptr<netio::Conn>(std::shared_ptr<netio::Conn>)> count_;
};

using ListenerGuard =
    std::function<std::shared_ptr<netio::Listener>(std::shared_ptr<netio::Listener>)>;

// What the guards read: the refused peers (fixed once made), who a caller
// is, the demand notice and the LAN lane.
struct GuardSet {
  std::set<std::string> denied, fenced;
  std::function<std::string(std::string_view remote)> peerOf;  // "" for no peer
  std::function<void(const base::IPAddr&)> noticed;            // the demand notice, or none
  std::shared_ptr<LANDialer> lan;                              // or none
  std::function<void(std::string_view)> log;                   // the device logger's error output

  Refusal refused(std::string_view remote) const;
  Refusal refusedAtService(std::string_view remote) const;
  // Refusal by refused (when anyone is denied), the demand notice, LAN
  // counting (with a LAN lane).
  std::shared_ptr<netio::Listener> guard(std::shared_ptr<netio::Listener> l) const;
  // The same with refusedAtService (when anyone is denied or fenced).
  std::shared_ptr<netio::Listener> guardService(std::shared_ptr<netio::Listener> l) const;

 private:
  std::shared_ptr<netio::Listener> chain(std::shared_ptr<netio::Listener> l, bool service) const;
};

}  // namespace engine
