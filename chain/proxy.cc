// One chain proxy: its loopback listener, its transport to the authority's
// front door, the rewrite that names the station by label, and the answer
// to a request that found no road.
#include "chain/proxy.h"

#include <fmt/format.h>

#include "drain/server.h"
#include "engine/doors/bridge.h"
#include "frontdoor/labels.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/server.h"
#include "upstream/outcome.h"

namespace chain {

struct Proxy::State {
  std::shared_ptr<Upstream> upstream;
  std::shared_ptr<http::Transport> transport;

  mutable std::mutex mu;  // guards target; a leaf, held only to copy
  Target target;

  Target Get() const {
    std::lock_guard lk(mu);
    return target;
  }

  void log(std::string_view line) const {
    if (upstream->logf) upstream->logf(fmt::format("chain: {}", line));
  }

  void serve(http::ResponseWriter& w, http::Request& r) const {
    const Target t = Get();
    const auto [addr, id] = upstream->Load();
    const std::string_view via = id.empty() ? kSomeAuthority : std::string_view(id);

    http::ReverseProxy rp;
    rp.transport = transport;
    // The forwarding headers of the incoming request are gone before the
    // rewrite runs, and none are added.
    rp.rewrite = [&](http::ProxyRequest& pr) {
      pr.out.url.scheme = "http";
      pr.out.url.host = addr.IsValid() ? addr.String() : std::string(kNoAuthorityHost);
      pr.out.host = fmt::format("{}.{}", t.Label, frontdoor::kLabelDomain);
      upstream::Watch(pr.out);
    };
    drain::Proxy(rp);
    rp.error_handler = [&](http::ResponseWriter& ew, http::Request& out, const base::Error& err) {
      log(fmt::format("proxy to {} through {} ({}): {}", t.Name, via, upstream::Outcome(&out),
                      err));
      upstream::Failed(ew, &out, err,
                       fmt::format("cannot reach {}'s Wendle right now (through {})", t.Name, via),
                       fmt::format("{}'s Wendle (through {})", t.Name, via));
    };
    rp.ServeHTTP(w, r);
  }
};

namespace {

// Every connection the transport opens, whatever address it asks for, goes
// to the authority's front door as Reconcile last set it.
http::DialFunc AuthorityDial(std::shared_ptr<Upstream> up) {
  return [up = std::move(up)](const base::Context& ctx, std::string_view,
                              std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
    const auto [addr, id] = up->Load();
    if (!addr.IsValid()) {
      return base::Failf("this device has no front door to reach {} through",
                         id.empty() ? kSomeAuthority : std::string_view(id));
    }
    if (!up->dial) {
      return base::Failf("{}: the set was built without a dialer", addr.String());
    }
    auto conn = up->dial(ctx, addr, id);
    if (!conn) return base::Fail(base::Wrapf(conn.error(), "{}: {}", addr.String(), conn.error()));
    return conn;
  };
}

}  // namespace

base::Result<std::shared_ptr<Proxy>> Proxy::Start(Target target,
                                                  std::shared_ptr<Upstream> upstream) {
  const std::string id = target.DeviceID;
  auto ll = engine::listenLoopback({engine::StableProxyPort(id)});
  if (!ll) {
    return base::Fail(base::Wrapf(ll.error(), "chain: {}: listen on loopback: {}", id, ll.error()));
  }
  const netio::Addr la = ll->listener->LocalAddr();
  if (la.network != "tcp" || ll->port <= 0) {
    (void)ll->listener->Close();
    return base::Failf("chain: {}: loopback listener has address {}, want TCP", id, la.text);
  }

  http::TransportConfig tc;
  tc.dial = AuthorityDial(upstream);
  tc.dial_timeout = upstream->dial_timeout;
  tc.max_idle_conns = kUpstreamIdleConns;
  tc.max_idle_conns_per_host = kUpstreamPoolPerHost;
  tc.idle_conn_timeout = kUpstreamIdleTimeout;

  auto state = std::make_shared<State>();
  state->upstream = std::move(upstream);
  state->transport = http::Transport::New(std::move(tc));
  state->target = std::move(target);

  http::ServerConfig sc;
  sc.handler = [state](http::ResponseWriter& w, http::Request& r) { state->serve(w, r); };
  sc.idle_timeout = kServerIdleTimeout;
  sc.thread_name = "chain-proxy";

  std::shared_ptr<Proxy> p(new Proxy());
  p->device_id_ = id;
  p->port_ = ll->port;
  p->state_ = state;
  p->server_ = drain::Serve(std::make_shared<http::Server>(std::move(sc)), ll->listener);
  return p;
}

Proxy::~Proxy() = default;

Target Proxy::target() const { return state_->Get(); }

void Proxy::SetTarget(Target t) {
  std::lock_guard lk(state_->mu);
  state_->target = std::move(t);
}

void Proxy::StopAccepting() { server_->StopAccepting(); }

base::Status Proxy::Drain(const base::Context& ctx) {
  auto st = server_->Drain(ctx);
  // Nothing of this proxy will ask the authority again: let its pooled
  // connections go now rather than after their idle time.
  state_->transport->CloseIdleConnections();
  if (!st) {
    return base::Fail(
        base::Wrapf(st.error(), "chain: close the port for {}: {}", device_id_, st.error()));
  }
  return base::Ok();
}

}  // namespace chain
