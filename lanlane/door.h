// The LAN door: a TCP listener on every local address whose connections
// must first pass the server side of the lane's handshake, and behind it an
// HTTP/1.1 reverse proxy to the local route of the target the caller asked
// for ("backend" or "frontdoor"), stamped with the caller's proven identity.
//
// Opened by Lane::Listen; it is a drain door, stopped with the daemon's
// other doors.
//
// Threads: one accept task, one proving task per accepted connection (at
// most the lane's MaxProving at once: a connection beyond is closed before
// anything is read from it, so slow or silent callers cannot pile up
// threads), and the HTTP server's thread per proven connection. A proving
// task hands its proven connection over to the server without a buffer.
//
// Secrets: the peer-stamp token goes into forwarded requests only.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "drain/drain.h"
#include "lanlane/lane.h"
#include "netio/conn.h"

namespace drain {
class Server;
}
namespace http {
class Server;
struct ReverseProxy;
}  // namespace http

namespace lanlane {

inline constexpr base::Duration kDoorDialTarget = base::seconds(20);
inline constexpr base::Duration kDoorIdle = base::seconds(90);

class ProvingListener;

class Door final : public drain::Door {
 public:
  ~Door() override;
  int Port() const { return port_; }
  void StopAccepting() override;
  base::Status Drain(const base::Context& ctx) override;
  base::Status Close();

  // Keep-alive of the door's HTTP server, following the lane's switch.
  void setKeepAlives(bool on);

 private:
  friend class Lane;
  Door() = default;

  std::shared_ptr<Lane> lane_;
  std::shared_ptr<ProvingListener> listener_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<drain::Server> door_;
  std::shared_ptr<http::ReverseProxy> proxy_;
  int port_ = 0;
  LogFunc logf_;
};

// The listener the door's HTTP server accepts from: it hands out only
// connections that proved themselves.
class ProvingListener final : public netio::Listener {
 public:
  ProvingListener(std::shared_ptr<netio::Listener> raw, std::shared_ptr<Lane> lane, LogFunc logf);
  ~ProvingListener() override;
  void start();

  base::Result<std::shared_ptr<netio::Conn>> Accept() override;
  base::Status Close() override;
  netio::Addr LocalAddr() const override { return raw_->LocalAddr(); }

  // Connections being proved now.
  size_t proving();

 private:
  void acceptLoop();
  void proveOne(std::shared_ptr<netio::Conn> raw);

  std::shared_ptr<netio::Listener> raw_;
  std::shared_ptr<Lane> lane_;
  LogFunc logf_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::once_flag close_once_;
  base::Status close_result_;

  struct Handoff {
    std::shared_ptr<netio::Conn> conn;
    bool taken = false;
  };
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Handoff*> offered_;
  std::set<std::shared_ptr<netio::Conn>> raws_;  // connections being proved
  bool done_ = false;

  base::TaskGroup accepting_;
  base::TaskGroup provers_;
};

}  // namespace lanlane
