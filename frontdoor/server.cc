// Starting and stopping a door.
#include "frontdoor/server.h"

#include "frontdoor/bound.h"
#include "frontdoor/handler.h"
#include "http/url.h"
#include "netio/kernel.h"

namespace frontdoor {

// Opens a listener, builds the door on it and passes shutdown calls on to the draining server.
// Serve binds the configured address, works out the real port and hands over to ServeListener,
// which wires transport, handler and HTTP server together. The stop methods use door_ unchecked,
// so they need a Server that ServeListener has finished building.
Server::~Server() = default;

void Server::StopAccepting() { door_->StopAccepting(); }

base::Status Server::Drain(const base::Context& ctx) { return door_->Drain(ctx); }

base::Status Server::Close() { return door_->Close(); }

base::Result<std::shared_ptr<Server>> Serve(Config cfg) {
  if (cfg.Addr.empty()) return base::Failf("frontdoor: listen address is empty");
  auto l = netio::Listen("tcp", cfg.Addr);
  if (!l) {
    return base::Fail(base::Wrapf(l.error(), "frontdoor: listen on {}: {}", cfg.Addr, l.error()));
  }
  netio::Addr la = (*l)->LocalAddr();
  auto hp = http::SplitHostPort(la.text);
  int port = 0;
  if (la.network == "tcp" && hp) {
    try {
      port = std::stoi(hp->second);
    } catch (...) {
      port = 0;
    }
  }
  // Port is still 0 when the network is not TCP or the port text did not split or parse, so this
  // one test covers those cases.
  if (port <= 0) {
    (void)(*l)->Close();
    return base::Failf("frontdoor: listener has address {}, want TCP", la.text);
  }
  // The listener is passed as a shared copy, so this function can still close it when
  // ServeListener fails.
  auto s = ServeListener(*l, port, std::move(cfg));
  if (!s) (void)(*l)->Close();
  return s;
}

base::Result<std::shared_ptr<Server>> ServeListener(std::shared_ptr<netio::Listener> l, int port,
                                                    Config cfg) {
  if (!l) return base::Failf("frontdoor: no listener");
  http::TransportConfig tc;
  if (cfg.Dial) {
    tc.dial = cfg.Dial;
    tc.dial_timeout = base::Duration{0};  // the owner's dialer keeps its own limits
  } else {
    tc.dial_timeout = kDialTimeout;
  }
  tc.max_idle_conns = kMaxIdleConns;
  tc.max_idle_conns_per_host = kMaxIdleConnsPerRoad;
  tc.idle_conn_timeout = kIdleConnTimeout;
  auto bounded =
      std::make_shared<BoundedTransport>(http::Transport::New(tc), kUpstreamConnsPerPeer);

  std::shared_ptr<Server> s(new Server());
  // Read before l is moved into drain::Serve below.
  s->addr_ = l->LocalAddr().text;
  s->port_ = port;
  s->handler_ = std::make_shared<Handler>(std::move(cfg), port, bounded);

  http::ServerConfig sc;
  // The callback shares ownership of the handler, not of the Server, so the handler lives as long
  // as the callback without the callback keeping the Server alive.
  sc.handler = [h = s->handler_](http::ResponseWriter& w, http::Request& r) { h->serve(w, r); };
  sc.idle_timeout = kServerIdleTimeout;
  sc.thread_name = "frontdoor";
  s->door_ = drain::Serve(std::make_shared<http::Server>(std::move(sc)), std::move(l));
  return s;
}

}  // namespace frontdoor
