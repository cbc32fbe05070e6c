// The STUN server list, its resolution per family, the hedged walk and the
// merge of announced, mapped and observed endpoints.
#include "engine/endpoint_discovery.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/sync.h"
#include "base/text.h"

namespace engine {

const std::vector<std::string>& defaultSTUNServers() {
  static const std::vector<std::string> servers = {
      "[2001:4860:4864:5:8000::1]:3478", "stun.l.google.com:19302", "stun1.l.google.com:19302",
      "stun.cloudflare.com:3478",        "stun.nextcloud.com:3478", "stun.sipgate.net:3478",
  };
  return servers;
}

base::Result<std::pair<std::string, uint16_t>> splitSTUNServer(std::string_view server) {
  auto hp = base::SplitHostPort(server);
  if (!hp) {
    return base::Fail(
        base::Wrapf(hp.error(), "{} is not a host and port: {}", base::Quote(server), hp.error()));
  }
  auto& [host, port_text] = *hp;
  if (host.empty()) return base::Failf("{} names no host", base::Quote(server));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  bool whole = !port_text.empty() && end == port_text.data() + port_text.size();
  if (!whole || ec != std::errc() || port > 65535) {
    // Worded as Go's strconv reports a bad 16-bit port.
    bool too_big = whole && (ec == std::errc::result_out_of_range || port > 65535);
    base::Error cause(fmt::format("strconv.ParseUint: parsing {}: {}", base::Quote(port_text),
                                  too_big ? "value out of range" : "invalid syntax"));
    return base::Fail(
        base::Wrapf(cause, "{} port {}: {}", base::Quote(server), base::Quote(port_text), cause));
  }
  if (port == 0) return base::Failf("{} names port 0", base::Quote(server));
  return std::pair{host, static_cast<uint16_t>(port)};
}

base::Status ValidateSTUNServers(const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    if (auto r = splitSTUNServer(s); !r) return base::Fail(base::Wrap(r.error(), "stun_servers"));
  }
  return {};
}

bool endpointIsV4(std::string_view endpoint) {
  auto ap = base::AddrPort::Parse(endpoint);
  if (!ap) return true;
  return ap->ip().Unmap().Is4();
}

Resolver SystemResolver() {
  return [](const base::Context& ctx, const std::string& host,
            std::string_view family) -> base::Result<std::vector<base::IPAddr>> {
    if (auto e = ctx.Err()) return base::Fail(e);
    addrinfo hints{};
    hints.ai_family = family == "ip6" ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return base::Failf("lookup {}: {}", host,
                         rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc));
    }
    std::vector<base::IPAddr> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      auto ap = base::AddrPort::FromSockaddr(a->ai_addr, a->ai_addrlen);
      if (ap) out.push_back(ap->ip());
    }
    freeaddrinfo(res);
    if (auto e = ctx.Err()) return base::Fail(e);
    return out;
  };
}

base::Result<std::vector<base::AddrPort>> resolveSTUNServer(const base::Context& ctx,
                                                            std::string_view server,
                                                            std::string_view family,
                                                            const Resolver& resolve) {
  auto split = splitSTUNServer(server);
  if (!split) return std::unexpected(split.error());
  const auto& [host, port] = *split;
  bool want4 = family == "ip4";
  if (auto literal = base::IPAddr::Parse(host)) {
    base::IPAddr ip = literal->Unmap();
    if (ip.Is4() != want4) return std::vector<base::AddrPort>{};
    return std::vector<base::AddrPort>{base::AddrPort(ip, port)};
  }
  auto found = resolve(ctx, host, family);
  if (!found) {
    return base::Fail(
        base::Wrapf(found.error(), "resolve {} over {}: {}", server, family, found.error()));
  }
  std::vector<base::AddrPort> out;
  for (const auto& ip : *found) {
    base::IPAddr u = ip.Unmap();
    if (u.Is4() == want4) out.emplace_back(u, port);
  }
  return out;
}

namespace {

struct ServerOutcome {
  std::string server;
  std::string observed;
  base::Error err;
  bool skipped = false;
  base::Duration elapsed{};
};

long long Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What a walk shares with its server tasks. A task holds it by shared_ptr
// and may report after the walk has returned (a lookup that hung): the
// report then lands here and is dropped with the last holder.
struct WalkState {
  std::mutex mu;  // guards outcomes and ended
  std::condition_variable cv;
  std::deque<ServerOutcome> outcomes;  // room for every server: a task never waits to report
  bool ended = false;                  // the walk's context is over
};

}  // namespace

WalkResult Discovery::walkSTUN(const base::Context& parent, std::string_view family) const {
  const base::SteadyTime start = clock->Now();
  auto [ctx, cancel] = base::WithCancel(parent);
  auto state = std::make_shared<WalkState>();
  // The end of the context wakes the wait below at once.
  base::Context::Registration on_end = ctx.OnDone([state] {
    std::lock_guard lk(state->mu);
    state->ended = true;
    state->cv.notify_all();
  });
  // Without a group of the owner's, the walk's own group joins its tasks
  // as the walk returns.
  std::optional<base::TaskGroup> own;
  base::TaskGroup* group = tasks ? tasks.get() : &own.emplace();

  size_t next = 0;
  int running = 0;
  std::optional<base::SteadyTime> hedge;
  std::vector<std::string> silent;
  std::vector<base::Error> errs;

  // The task asks one server: what it touches is its own copies, the shared
  // state, and the client and clock, which the group's owner keeps until it
  // has joined the group.
  auto ask = [state, ctx = ctx, fam = std::string(family), resolver = resolve, stun_client = client,
              steady = clock, start](const std::string& server) {
    ServerOutcome o;
    o.server = server;
    auto addrs = resolveSTUNServer(ctx, server, fam, resolver);
    if (!addrs) {
      o.err = addrs.error();
    } else if (addrs->empty()) {
      o.skipped = true;
    } else if (auto seen = stun_client->Discover(ctx, *addrs)) {
      o.observed = seen->String();
    } else {
      o.err = base::Wrap(seen.error(), server);
    }
    o.elapsed = steady->Now() - start;
    std::lock_guard lk(state->mu);
    state->outcomes.push_back(std::move(o));
    state->cv.notify_all();
  };

  auto launch = [&] {
    if (next >= servers.size() || ctx.Done()) {
      hedge.reset();
      return;
    }
    std::string server = servers[next++];
    ++running;
    if (auto st = group->Go("stun-ask", [ask, server] { ask(server); }); !st) {
      ServerOutcome o;
      o.server = server;
      o.err = st.error();
      o.elapsed = clock->Now() - start;
      std::lock_guard lk(state->mu);
      state->outcomes.push_back(std::move(o));
    }
    if (next < servers.size()) {
      hedge = clock->Now() + kStunHedgeAfter;
    } else {
      hedge.reset();
    }
  };

  WalkResult result;
  bool answered = false;
  launch();
  while (running > 0 && !answered) {
    std::optional<ServerOutcome> got;
    bool ended = false;
    {
      std::unique_lock lk(state->mu);
      auto ready = [&] { return !state->outcomes.empty() || state->ended; };
      if (hedge) {
        clock->WaitUntil(lk, state->cv, *hedge, ready);
      } else {
        state->cv.wait(lk, ready);
      }
      if (!state->outcomes.empty()) {
        got = std::move(state->outcomes.front());
        state->outcomes.pop_front();
      }
      ended = state->ended;
    }
    if (!got && ended) break;  // the context is over: no task is waited for
    if (!got) {                // the hedge timer ran out with no outcome
      launch();
      continue;
    }
    --running;
    if (got->skipped) {
      launch();
    } else if (!got->err) {
      answered = true;
      result.observed = got->observed;
      result.account = fmt::format("{} answered in {} ms", got->server, Millis(got->elapsed));
      if (!silent.empty()) result.account += " after " + base::Join(silent, ", ");
    } else {
      errs.push_back(got->err);
      silent.push_back(fmt::format("{} no answer at {} ms", got->server, Millis(got->elapsed)));
      launch();
    }
  }
  // The tasks still running see the end of their context; a lookup that
  // cannot be cut short reports into the shared state when it returns.
  cancel();
  if (answered) return result;

  result.account = fmt::format("none answered in {} ms", Millis(clock->Now() - start));
  if (!silent.empty()) result.account += " (" + base::Join(silent, ", ") + ")";
  base::Error joined = base::Join(errs);
  if (!joined) {
    // Every server was skipped (none has an address in this family), or the
    // context ended before any was asked: say so rather than wrap nothing.
    joined = parent.Err() ? parent.Err()
                          : base::Error(fmt::format("no server has an address over {}", family));
  }
  result.err = base::Wrapf(
      joined, "engine: observed endpoint: none of the STUN servers {} answered over {}: {}",
      base::FormatList(servers), family, joined);
  return result;
}

Discovery::Found Discovery::DiscoverEndpoints(const base::Context& ctx) const {
  std::string announced4, announced6;
  if (!announceEndpoint.empty()) {
    (endpointIsV4(announceEndpoint) ? announced4 : announced6) = announceEndpoint;
  }
  std::string mappedEndpoint = mapped ? mapped() : "";

  std::optional<WalkResult> walk4, walk6;
  {
    base::TaskGroup walks;
    if (announced4.empty()) walks.Go("stun-walk4", [&] { walk4 = walkSTUN(ctx, "ip4"); });
    if (announced6.empty()) walks.Go("stun-walk6", [&] { walk6 = walkSTUN(ctx, "ip6"); });
    walks.Wait();
  }

  Found found;
  std::vector<base::Error> errs;
  if (!announced4.empty()) {
    found.endpoints.push_back(announced4);
  } else {
    if (!mappedEndpoint.empty()) found.endpoints.push_back(mappedEndpoint);
    if (!walk4->observed.empty() && walk4->observed != mappedEndpoint) {
      found.endpoints.push_back(walk4->observed);
    }
    if (walk4->err) errs.push_back(walk4->err);
  }
  std::string v6 = announced6;
  if (v6.empty()) {
    v6 = walk6->observed;
    if (walk6->err) errs.push_back(walk6->err);
  }
  if (!v6.empty()) found.endpoints.push_back(v6);

  found.account = "v4: " + (walk4 ? walk4->accountOr("announced") : std::string("announced")) +
                  "; v6: " + (walk6 ? walk6->accountOr("announced") : std::string("announced"));
  if (found.endpoints.empty()) found.err = base::Join(errs);
  return found;
}

}  // namespace engine
