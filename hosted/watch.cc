// The change watch: one websocket per connection on which the service says
// that the network's documents changed, or that a peer opened a relay
// session toward this device; reconnects with back-off for the overlay's
// lifetime.
//
// Threads: WatchChanges runs on the caller's task and reads. Per connection
// a companion thread sends the pings, checks the rung and closes the
// connection (when the context ends, a ping fails or the rung changed); the
// relay-connect handler runs on tasks of the watch's own TaskGroup (at most
// one per opener, kMaxRelayConnectTasks in all), so a handler that dials for
// seconds never holds up the reader and its read deadline. All of them are
// joined before WatchChanges returns.
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "egress/dial_paths.h"
#include "hosted/client.h"
#include "hosted/internal.h"
#include "http/websocket.h"

namespace hosted {

using namespace internal;

// The relay-connect answers running now, by opener.
struct RelayAnswers {
  std::mutex mu;  // guards ids
  std::set<std::string> ids;
};

namespace {

// How long closing a socket waits for the service's close answer.
constexpr base::Duration kSocketCloseWait = base::milliseconds(500);

}  // namespace

WatchBackoff NextWatchPause(base::Duration lasted, base::Duration wait,
                            const HostedSettings& settings) {
  base::Duration pause = lasted < settings.watch_healthy_for ? wait : settings.watch_retry_floor;
  base::Duration next = std::min(pause * 2, settings.watch_retry_ceiling);
  return {pause, next};
}

base::Result<std::string> SocketURLAt(std::string_view base, std::string_view path) {
  auto u = http::ParseURL(base);
  if (!u) return base::Fail(u.error());
  std::string scheme;
  if (u->scheme == "http") {
    scheme = "ws";
  } else if (u->scheme == "https") {
    scheme = "wss";
  } else {
    return base::Failf("unsupported worker URL scheme {}", base::Quote(u->scheme));
  }
  std::string out = fmt::format("{}://{}{}", scheme, u->host, path);
  if (!u->raw_query.empty()) out += "?" + u->raw_query;
  return out;
}

base::Result<std::unique_ptr<http::WebSocket>> HostedClient::DialSocket(
    const base::Context& ctx, const std::shared_ptr<KeeperLadder>& ladder, const Rung& rung,
    const std::string& path, const std::string& query, const std::string& origin,
    size_t read_limit) {
  requests_.fetch_add(1);
  auto url = SocketURLAt(rung.base, path);
  if (!url) return base::Fail(url.error());
  if (!query.empty()) *url += (url->find('?') == std::string::npos ? "?" : "&") + query;
  auto parsed = http::ParseURL(*url);
  if (!parsed) return base::Fail(parsed.error());
  if (auto st = CheckSecretRoad(*parsed); !st) return base::Fail(st.error());
  http::WebSocketConfig cfg;
  if (rung.lane == kLaneOverlay && ladder && ladder->overlay_dial) {
    cfg.dial = ladder->overlay_dial;
  } else {
    cfg.dial = [](const base::Context& c, std::string_view network, std::string_view address) {
      return egress::DialLive(c, network, address);
    };
  }
  cfg.tls = settings_.tls;
  if (!credential_.empty()) cfg.header.Set("Authorization", "Bearer " + credential_);
  cfg.header.Set("User-Agent", "coravel");
  cfg.origin = origin;
  cfg.handshake_timeout = settings_.socket_handshake_timeout;
  cfg.read_limit = read_limit;
  cfg.close_wait = kSocketCloseWait;
  return http::WebSocket::Dial(ctx, *url, std::move(cfg));
}

void HostedClient::SetSelfDeviceID(std::string id) {
  std::lock_guard lk(relay_mu_);
  self_device_id_ = std::move(id);
}

void HostedClient::SetRelayConnectHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(relay_mu_);
  relay_connect_ = std::move(handler);
}

void HostedClient::WatchChanges(const base::Context& ctx, std::shared_ptr<base::Notifier> changed) {
  base::TaskGroup answers;
  auto inflight = std::make_shared<RelayAnswers>();
  base::Duration wait = settings_.watch_retry_floor;
  while (!ctx.Done()) {
    const base::SteadyTime start = clock().Now();
    base::Error err = WatchOnce(ctx, changed, answers, inflight);
    if (ctx.Done()) break;
    if (base::Is(err, errWatchRungChanged)) continue;
    WatchBackoff b = NextWatchPause(clock().Now() - start, wait, settings_);
    if (!base::Sleep(ctx, b.pause, clock())) break;
    wait = b.next_wait;
  }
  answers.Wait();
}

base::Error HostedClient::WatchOnce(const base::Context& ctx,
                                    const std::shared_ptr<base::Notifier>& changed,
                                    base::TaskGroup& answers,
                                    std::shared_ptr<RelayAnswers> inflight) {
  auto ladder = Ladder();
  Rung rung = PickRung(ladder);
  auto route = NetworkRoute("GET", "watch");
  if (!route) return base::Wrapf(route.error(), "hosted: watch: {}", route.error());
  base::Result<std::unique_ptr<http::WebSocket>> dialled = base::Fail(base::Error());
  {
    RungAttempt attempt(ctx, rung.lane, settings_.overlay_rung_budget, clock());
    dialled = DialSocket(attempt.ctx(), ladder, rung, *route, "", rung.base, kWatchMaxMessage);
  }
  if (!dialled && rung.lane != kLanePublic && !ctx.Done()) {
    rung = Rung{std::string(kLanePublic), base_url_};
    dialled = DialSocket(ctx, ladder, rung, *route, "", rung.base, kWatchMaxMessage);
  }
  if (!dialled) return base::Wrapf(dialled.error(), "hosted: watch: {}", dialled.error());
  std::unique_ptr<http::WebSocket> ws = std::move(*dialled);
  if (ladder) ladder->Note(rung);
  watch_healthy_.store(true);

  const base::Duration ping =
      settings_.watch_ping > base::Duration::zero() ? settings_.watch_ping : kWatchDefaultPing;
  const base::Duration check = settings_.watch_rung_check > base::Duration::zero()
                                   ? settings_.watch_rung_check
                                   : kWatchDefaultRungCheck;

  std::mutex mu;  // guards ended and rung_changed
  std::condition_variable cv;
  bool ended = false;
  bool rung_changed = false;
  auto on_done = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });

  std::thread companion;
  auto companion_body = [&] {
    base::NameThisThread("hosted-watch");
    base::Clock& c = clock();
    base::SteadyTime next_ping = c.Now() + ping;
    base::SteadyTime next_check = c.Now() + check;
    std::unique_lock lk(mu);
    for (;;) {
      c.WaitUntil(lk, cv, std::min(next_ping, next_check), [&] { return ended || ctx.Done(); });
      if (ended || ctx.Done()) break;
      const base::SteadyTime now = c.Now();
      if (now >= next_check) {
        lk.unlock();
        const Rung preferred = PickRung(Ladder());
        lk.lock();
        if (!(preferred == rung)) {
          rung_changed = true;
          break;
        }
        next_check = now + check;
      }
      if (now >= next_ping) {
        lk.unlock();
        auto st = ws->WriteMessage(http::MessageType::kText, "ping");
        lk.lock();
        if (!st) break;
        next_ping = now + ping;
      }
    }
    lk.unlock();
    (void)ws->Close(http::kCloseNormal);  // wakes the reader
  };
  try {
    companion = std::thread(companion_body);
  } catch (const std::system_error& e) {
    (void)ws->Close(http::kCloseNormal);
    watch_healthy_.store(false);
    return base::Errorf("hosted: watch: start the watch's pinger: {}", e.what());
  }

  base::Error err;
  for (;;) {
    // A silent service is found by the deadline, not by missing pongs.
    if (auto st = ws->SetReadDeadline(base::SystemClock().Now() + 2 * ping + base::seconds(1));
        !st) {
      err = st.error();
      break;
    }
    auto m = ws->ReadMessage();
    if (!m) {
      err = m.error();
      break;
    }
    if (m->data == "pong") continue;
    auto j = nlohmann::json::parse(m->data, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) continue;
    auto type = StringField(j, "type");
    if (!type) continue;
    if (*type == "changed") {
      if (changed) changed->Notify();
      continue;
    }
    if (*type != "relay-connect") continue;
    auto to = StringField(j, "to");
    auto from = StringField(j, "from");
    if (!to || !from || from->empty()) continue;
    std::string self;
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lk(relay_mu_);
      self = self_device_id_;
      handler = relay_connect_;
    }
    if (self.empty() || !handler || *to != self) continue;
    {
      std::lock_guard lk(inflight->mu);
      if (inflight->ids.contains(*from) ||
          inflight->ids.size() >= static_cast<size_t>(kMaxRelayConnectTasks)) {
        continue;  // an answer to that peer is on its way already
      }
      inflight->ids.insert(*from);
    }
    const std::string opener = *from;
    auto st = answers.Go("relay-connect", [handler, opener, inflight] {
      handler(opener);
      std::lock_guard lk(inflight->mu);
      inflight->ids.erase(opener);
    });
    if (!st) {
      std::lock_guard lk(inflight->mu);
      inflight->ids.erase(opener);
    }
  }
  {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  companion.join();
  on_done.Reset();
  watch_healthy_.store(false);
  if (rung_changed) return errWatchRungChanged;
  return err;
}

}  // namespace hosted
