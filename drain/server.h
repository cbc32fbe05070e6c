// Server: an HTTP server on a once-closing listener that is a Door, and
// ends streamed answers (protocol upgrades and event streams) when it
// drains, so a graceful shutdown is not held up by answers that never end
// by themselves.
//
// Serve starts it. Every request it serves carries a reference to it in its
// context; a reverse proxy's outgoing request inherits that context, and
// Stream (installed by Proxy as the proxy's response hook) finds the Server
// through it and registers streamed answers with it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "drain/drain.h"
#include "http/proxy.h"
#include "http/server.h"
#include "netio/conn.h"

namespace drain {

class Server : public Door, public std::enable_shared_from_this<Server> {
 public:
  ~Server() override;

  void StopAccepting() override;
  // Runs once; concurrent and later calls wait for that run and return its
  // result: stop accepting, end every registered stream, shut the HTTP
  // server down gracefully within ctx, close it hard when ctx ended first,
  // wait for the serving task.
  base::Status Drain(const base::Context& ctx) override;
  // Close over this one server (within the drain window).
  base::Status Close();

  http::Server& http() { return *http_; }

  struct StreamSet;  // server.cc

 private:
  friend std::shared_ptr<Server> Serve(std::shared_ptr<http::Server>,
                                       std::shared_ptr<netio::Listener>);
  friend void Stream(http::Response&);
  Server(std::shared_ptr<http::Server> srv, std::shared_ptr<netio::Listener> l);
  void Start();

  std::shared_ptr<http::Server> http_;
  std::shared_ptr<netio::Listener> listener_;  // the once-closing wrapper
  std::shared_ptr<StreamSet> streams_;
  std::thread serving_;
  std::once_flag drain_once_;
  base::Status drain_result_;
};

// Serves srv on l (on a task of the Server's) and returns the Server at
// once; never fails.
std::shared_ptr<Server> Serve(std::shared_ptr<http::Server> srv,
                              std::shared_ptr<netio::Listener> l);

// Installs Stream as p's response hook, behind the hook it had: the earlier
// hook runs first and, when it fails, its error is returned and Stream is
// skipped.
void Proxy(http::ReverseProxy& p);

// Registers res with the Server serving its request when it is a streamed
// answer (status 101, or Content-Type text/event-stream): its body is then
// ended when that Server drains.
void Stream(http::Response& res);

}  // namespace drain
