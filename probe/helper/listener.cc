// Admission, the per-connection loop, and the idle exit.
#include "probe/helper/listener.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "netio/kernel.h"
#include "probe/shared/json.h"

namespace probe::helper {

Listener::Listener(const ServiceSettings& service, Broker* broker, signing::Requirement requirement,
                   ListenerSettings settings, base::Clock& clock)
    : service_(service),
      broker_(broker),
      requirement_(std::move(requirement)),
      settings_(settings),
      clock_(clock),
      lastUse_(clock.Now()) {}

Listener::~Listener() { close(); }

std::int64_t Listener::live() const {
  std::lock_guard l(lock_);
  return live_;
}

base::SteadyTime Listener::lastUse() const {
  std::lock_guard l(lock_);
  return lastUse_;
}

// The time is set on opening and on closing, so the idle period counts from the end of the last
// connection, not from its start.
void Listener::used(int delta) {
  std::lock_guard l(lock_);
  live_ += delta;
  lastUse_ = clock_.Now();
}

void Listener::serve(const std::shared_ptr<netio::Listener>& listener) {
  for (;;) {
    auto c = listener->Accept();
    if (!c) {
      // Only a closed listener ends the loop; after another accept error it tries again.
      if (base::Is(c.error(), netio::ErrClosed) || closed_) return;
      continue;
    }
    if (closed_ || open_.load() >= settings_.maxConnections) {
      (void)(*c)->Close();
      continue;
    }
    // Counted before the task starts, so the next accept already sees it. The task's Done takes it
    // back; if no task starts, the branch below does.
    ++open_;
    {
      std::lock_guard l(connsMu_);
      // Drops entries of connections already gone, so the list does not grow with each one served.
      // Weak pointers keep the list from holding a connection open.
      std::erase_if(conns_, [](const auto& w) { return w.expired(); });
      conns_.push_back(*c);
    }
    auto conn = *c;
    if (auto started = tasks_.Go("probe conn", [this, conn] { connection(conn); }); !started) {
      --open_;
      (void)conn->Close();
    }
  }
}

void Listener::connection(std::shared_ptr<netio::Conn> c) {
  struct Done {
    std::atomic<std::size_t>& open;
    // Runs on every way out of connection, the early return for a rejected peer included.
    ~Done() { --open; }
  } done{open_};
  auto* k = netio::AsKernel(*c);
  // This error stands unless the check below runs, so a connection without a kernel descriptor is
  // rejected too.
  base::Result<signing::Peer> peer = base::Failf("not a local connection");
  if (k) {
    (void)k->Control([&](int fd) {
      peer = signing::checkPeer(fd, requirement_);
      return base::Ok();
    });
  }
  if (!peer) {
    // Not the signed app: no reply, not counted.
    (void)c->Close();
    return;
  }
  used(+1);
  // Built once from the checked peer's pid and uid, so all requests on this connection carry the
  // same caller.
  const Service service(service_, callerFacts(peer->pid, peer->uid));
  for (;;) {
    auto body = wire::readFrame(*c, wire::kMaxRequestBytes,
                                std::chrono::steady_clock::now() + settings_.idleTimeout,
                                settings_.headTimeout);
    // A time-out, a closed peer, an undecodable request and a failed write all end the connection;
    // there is no resynchronising within the stream.
    if (!body) break;
    auto request = wire::decodeRequest(*body);
    if (!request) break;
    if (!wire::writeFrame(*c, answer(service, *request))) break;
  }
  (void)c->Close();
  used(-1);
}

std::string Listener::answer(const Service& service, const wire::Request& r) const {
  if (r.name == "status") return service.status();
  if (r.name == "perform") return service.perform(r.text);
  if (r.name == "record") {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(r.text.data(), r.text.data() + r.text.size(), n);
    // Text that is no number, or one out of range, asks for 0 lines. Parsing stops at the first
    // non-digit, so "20x" counts as 20.
    if (ec != std::errc()) n = 0;
    (void)p;
    return service.record(n);
  }
  if (r.name == "setGrants") return service.setGrants(r.text, r.authorization);
  if (r.name == "forget") return service.forget(r.authorization);
  // With no broker, "authorize" falls through to the refusal at the end like an unknown name.
  if (r.name == "authorize" && broker_) {
    Json req = JSON::object(r.text);
    auto str = [&](const char* key) {
      auto it = req.find(key);
      // A missing or non-string field becomes empty, which authorize refuses.
      return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto form = broker_->authorize(str("user"), str("password"));
    if (!form) return JSON::string(Json{{"ok", false}, {"refused", form.error().text()}});
    // The form is raw random bytes, which a JSON string cannot carry as they are.
    return JSON::string(Json{{"ok", true}, {"form", base::Base64Encode(*form)}});
  }
  return JSON::string(Json{{"ok", false}, {"refused", "not a request here: " + r.name}});
}

void Listener::close() {
  // Only the first call does the work, so the destructor after an explicit close returns at once.
  if (closed_.exchange(true)) return;
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard l(connsMu_);
    timer = timer_;
  }
  // Outside the lock: Stop waits for a running tick, which takes it.
  if (timer) timer->Stop();
  {
    std::lock_guard l(connsMu_);
    for (auto& w : conns_) {
      if (auto c = w.lock()) {
        // Aborting wakes threads that wait for a request; otherwise the Wait below could last as
        // long as idleTimeout.
        if (auto* k = netio::AsKernel(*c)) k->Abort(netio::ErrClosed);
      }
    }
  }
  tasks_.Wait();
}

void Listener::idleExitAfter(base::Duration limit, std::function<void()> exit,
                             base::Duration period) {
  // A pending timer must not keep the listener alive. The listener has to be owned by a
  // shared_ptr, or this pointer is empty and no tick ever runs.
  std::weak_ptr<Listener> weak = weak_from_this();
  auto timer = clock_.AfterFunc(period, [weak, limit, period, exit = std::move(exit)] {
    if (auto self = weak.lock()) self->tick(limit, period, exit);
  });
  std::lock_guard l(connsMu_);
  timer_ = std::move(timer);
}

void Listener::tick(base::Duration limit, base::Duration period,
                    const std::function<void()>& exit) {
  bool idle = false;
  {
    std::lock_guard l(lock_);
    // Both values are read under one lock so they belong together. With a limit of 120 s, a period
    // of 15 s and a last use at 7 s, the tick at 120 s sees 113 s and waits; the one at 135 s sees
    // 128 s and exits.
    idle = live_ == 0 && clock_.Now() - lastUse_ > limit;
  }
  if (idle && !closed_) {
    exit();
    return;
  }
  // Each timer fires once, so a tick that does not exit sets up the next.
  if (!closed_) idleExitAfter(limit, exit, period);
}

}  // namespace probe::helper
