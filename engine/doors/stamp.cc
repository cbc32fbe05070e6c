// The peer stamp, SourceAddr, the queue lane check and the stamped backend
// ingress.
#include "engine/doors/stamp.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/config.h"
#include "http/client.h"
#include "http/header.h"
#include "netstack/keepalive.h"
#include "upstream/lane.h"
#include "upstream/outcome.h"

namespace engine {

std::optional<base::IPAddr> SourceAddr(std::string_view remote) {
  std::string host(remote);
  if (auto hp = base::SplitHostPort(remote)) host = hp->first;
  // Brackets can remain when the split failed and the whole text, such as "[fd00::7]", was taken
  // as the host.
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.ends_with(']')) host.pop_back();
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

namespace {

bool isStampHeader(std::string_view name) {
  std::string folded(name);
  // For example "x_coravel_peer_token" becomes "x-coravel-peer-token", which equals the token
  // header when case is ignored.
  std::replace(folded.begin(), folded.end(), '_', '-');
  for (std::string_view h : kPeerStampHeaders) {
    if (http::EqualFold(folded, h)) return true;
  }
  return false;
}

}  // namespace

std::function<void(http::ProxyRequest&)> Stamp(std::string token, DeviceLookup lookup) {
  return [token = std::move(token), lookup = std::move(lookup)](http::ProxyRequest& pr) {
    // Names are collected first and deleted afterwards, because deleting would change the fields
    // while the loop walks them.
    std::vector<std::string> drop;
    for (const auto& f : pr.out.header.Fields()) {
      if (isStampHeader(f.name)) drop.push_back(f.name);
    }
    for (const auto& name : drop) pr.out.header.Del(name);
    pr.out.header.Set(kPeerTokenHeader, token);
    auto ip = SourceAddr(pr.in.remote_addr);
    // With an unreadable address the request goes on with the token alone; the caller's own
    // address and device headers are already gone.
    if (!ip) return;
    pr.out.header.Set(kPeerAddressHeader, ip->String());
    if (!lookup) return;
    // An address of no current peer leaves the device header unset, not empty.
    if (std::string id = lookup(*ip); !id.empty()) pr.out.header.Set(kPeerDeviceHeader, id);
  };
}

base::Status checkQueueLane(const Config& cfg, const upstream::Lane* lane) {
  if (lane == nullptr) return base::Ok();
  int port = lane->Port();
  // With backend port 8080 and ingress ports {9000}, a lane on 8080 or 9000 is rejected, while one
  // on 9100 goes on to the next check.
  bool own = port == cfg.BackendPort || std::find(cfg.IngressPorts.begin(), cfg.IngressPorts.end(),
                                                  port) != cfg.IngressPorts.end();
  if (own)
    return base::Failf("queue lane port {} is a port this device opens to the overlay", port);
  if (cfg.BackendPort == 0 || cfg.PeerStampToken.empty()) {
    return base::Failf("queue lane port {} needs the stamped backend ingress to route by", port);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<StampedIngress>> startStampedIngress(
    const OverlayNet& net, const base::IPAddr& addr, int port, std::string token,
    DeviceLookup lookup, const ListenerGuard& guard, std::shared_ptr<upstream::Lane> lane,
    LineLogger logger) {
  auto l = net.listen(base::AddrPort(addr, static_cast<uint16_t>(port)));
  if (!l) {
    return base::Fail(
        base::Wrapf(l.error(), "listen for peers on {}:{}: {}", addr.String(), port, l.error()));
  }
  // An empty guard leaves the listener as it is.
  std::shared_ptr<netio::Listener> guarded = guard ? guard(*l) : *l;
  return startStampedIngressOn(std::move(guarded), port, std::move(token), std::move(lookup),
                               std::move(lane), std::move(logger));
}

base::Result<std::shared_ptr<StampedIngress>> startStampedIngressOn(
    std::shared_ptr<netio::Listener> l, int port, std::string token, DeviceLookup lookup,
    std::shared_ptr<upstream::Lane> lane, LineLogger logger) {
  // The constructor is private and open only to this friend, so make_shared cannot be used.
  std::shared_ptr<StampedIngress> s(new StampedIngress());
  s->port_ = port;
  s->logger_ = logger;
  s->live_ = std::make_shared<LiveByAddr>();
  // Counting is the outermost wrapper, so a connection the guard refused never reaches the count.
  s->listener_ = std::make_shared<CountingListener>(
      std::make_shared<netstack::KeepaliveListener>(std::move(l)), s->live_);

  http::TransportConfig tc;
  tc.dial_timeout = kProxyDialTimeout;
  tc.max_idle_conns = kStampedMaxIdleConns;
  tc.max_idle_conns_per_host = kStampedMaxIdleConns;
  tc.idle_conn_timeout = kStampedIdleConnTimeout;
  std::shared_ptr<http::RoundTripper> transport = http::Transport::New(tc);
  if (lane) transport = lane->RoundTripper(transport);

  const std::string target = fmt::format("127.0.0.1:{}", port);
  auto stamp = Stamp(std::move(token), std::move(lookup));
  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->transport = transport;
  proxy->flush_interval = base::Duration(-1);
  proxy->rewrite = [target, stamp, lane](http::ProxyRequest& pr) {
    // Only the connection target changes; the backend still sees the host the caller asked for.
    pr.out.url.scheme = "http";
    pr.out.url.host = target;
    pr.out.host = pr.in.host;
    // The client side never reads remote_addr; the error log line below
    // names the caller from it.
    pr.out.remote_addr = pr.in.remote_addr;
    // The result is ignored because stamping follows either way, so requests for the lane carry
    // the same identity headers as those for the backend.
    if (lane) (void)lane->Take(pr);
    stamp(pr);
    upstream::Watch(pr.out);
  };
  proxy->error_handler = [target, logger](http::ResponseWriter& w, http::Request& out,
                                          const base::Error& err) {
    std::string_view outcome = upstream::Outcome(&out);
    if (logger) {
      logger(fmt::format(
          "bridge for this device's backend: {} {} from {} ({}): this station's Wendle on {}: {}",
          out.method, out.url.path, out.remote_addr, outcome, target, err));
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set(upstream::kOutcomeHeader, outcome);
    w.WriteHeader(http::kStatusBadGateway);
    // Any outcome other than "not sent" gets the text saying the request may have been done, so a
    // caller does not take a repeat to be harmless. The status is 502 in both cases.
    std::string_view text =
        outcome == upstream::kOutcomeNotSent ? kStampedNotSentText : kStampedBrokeOffText;
    (void)w.Write(fmt::format("{}\n", text));
  };
  proxy->error_log = [logger](std::string line) {
    if (logger) logger(line);
  };
  drain::Proxy(*proxy);
  s->proxy_ = proxy;

  http::ServerConfig sc;
  // The handler holds the proxy by shared pointer, so it lives as long as the server can call it.
  sc.handler = [proxy](http::ResponseWriter& w, http::Request& r) { proxy->ServeHTTP(w, r); };
  sc.idle_timeout = kStampedServerIdleTimeout;
  sc.read_header_timeout = kStampedReadHeaderTimeout;
  sc.write_stall_timeout = kStampedWriteStallTimeout;
  sc.thread_name = "stamped-ingress";
  // Serving starts last: requests can arrive from here on, so the rewrite, the error handlers and
  // the limits must already be set.
  s->door_ = drain::Serve(std::make_shared<http::Server>(sc), s->listener_);
  return s;
}

}  // namespace engine
