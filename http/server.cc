// The HTTP/1.1 server: the accept loop with its cap on connections served
// at once, the table of served connections and their states, and the two
// ways of stopping (Shutdown waits for in-flight requests, Close cuts
// everything). Each connection's own work is in server_conn.cc and the
// files beside it.
#include "http/server.h"

#include "http/internal/server_conn.h"

namespace http {
namespace {

// How often Shutdown looks again at connections that are still busy.
constexpr base::Duration kShutdownPoll = base::milliseconds(500);

}  // namespace

Server::Server(ServerConfig config)
    : config_(std::move(config)), clock_(config_.clock ? *config_.clock : base::SystemClock()) {
  // Only Close cancels this context. It cuts short the pause after a failed Accept in Serve;
  // Shutdown leaves it alone.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closed_ctx_ = ctx;
  close_cancel_ = cancel;
}

// Connection threads hold a pointer to this server, so they are cut and then waited for before its
// members go away.
Server::~Server() {
  (void)Close();
  threads_.Wait();
}

void Server::Log(std::string line) {
  if (config_.error_log) config_.error_log(std::move(line));
}

// Serve reads the hook once as it starts, so a change affects later calls to Serve, not one
// already running.
void Server::SetBaseContext(std::function<base::Context(netio::Listener&)> fn) {
  std::lock_guard lk(mu_);
  config_.base_context = std::move(fn);
}

std::function<base::Context(netio::Listener&)> Server::BaseContext() const {
  std::lock_guard lk(mu_);
  return config_.base_context;
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_shutdown_.push_back(std::move(fn));
}

size_t Server::ConnCount() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// Can be higher than ConnCount: a hijacked connection leaves the table at once but keeps its place
// in this count until Forget.
size_t Server::ConnThreads() {
  std::lock_guard lk(mu_);
  return conn_threads_;
}

base::Status Server::Serve(std::shared_ptr<netio::Listener> l) {
  std::function<base::Context(netio::Listener&)> base_hook;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insert. Shutdown and Close set the flag before they take
    // the lock to list the listeners, so either this call sees the flag or they see the listener.
    if (shutting_down_) return std::unexpected(ErrServerClosed);
    listeners_.insert(l);
    base_hook = config_.base_context;
  }
  // Called without mu_ held, so the hook may use server methods that lock it.
  base::Context base = base_hook ? base_hook(*l) : base::Context::Background();
  base = base::WithValue<ServerValue>(base, std::make_shared<const ServerValue>(ServerValue{this}));
  base::Duration backoff{0};
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      if (ShuttingDown()) {
        std::lock_guard lk(mu_);
        listeners_.erase(l);
        return std::unexpected(ErrServerClosed);
      }
      if (base::Is(c.error(), netio::ErrClosed)) {
        std::lock_guard lk(mu_);
        listeners_.erase(l);
        return std::unexpected(c.error());
      }
      // Pauses go 5, 10, 20 and so on up to 640 ms, then stay at one second until an Accept
      // succeeds.
      backoff = backoff.count() == 0 ? base::milliseconds(5)
                                     : std::min<base::Duration>(backoff * 2, base::seconds(1));
      Log(fmt::format("http: Accept error: {}; retrying in {}ms", c.error(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
      (void)base::Sleep(closed_ctx_, backoff, clock_);
      continue;
    }
    backoff = base::Duration{0};
    std::shared_ptr<netio::Conn> raw = *c;
    // Admit has counted the connection once it returns true, so each later path that gives it up
    // must call Forget.
    if (!Admit(raw)) continue;
    base::Context cctx = config_.conn_context ? config_.conn_context(base, raw) : base;
    auto [ctx, cancel] = base::WithCancel(cctx);
    auto conn = std::make_shared<Conn>(this, raw, ctx, cancel);
    {
      std::lock_guard lk(mu_);
      if (!shutting_down_) conns_[conn.get()] = Tracked{conn, State::kNew, clock_.Now()};
    }
    // Looked at again after the insert: a stop that began in between may have missed this
    // connection. One that begins later finds it in the table.
    if (ShuttingDown()) {
      Forget(conn.get());
      conn->Cut();
      continue;
    }
    if (auto st = threads_.Go(config_.thread_name, [conn] { conn->Run(); }); !st) {
      // No thread: the connection goes as if it had ended at once.
      Forget(conn.get());
      Log(fmt::format("http: cannot serve {}: {}", raw->RemoteAddr().String(), st.error()));
      conn->Cut();
    }
  }
}

bool Server::Admit(const std::shared_ptr<netio::Conn>& raw) {
  size_t served;
  bool log;
  {
    std::lock_guard lk(mu_);
    // A max_conns of 0 means no cap. The place is taken under the lock, so several Serve loops
    // together cannot exceed the cap.
    if (config_.max_conns == 0 || conn_threads_ < config_.max_conns) {
      ++conn_threads_;
      refusing_ = false;
      return true;
    }
    served = conn_threads_;
    log = !refusing_;
    refusing_ = true;
  }
  // One line for each run of refusals, not one for each refused peer.
  if (log) {
    Log(fmt::format("http: refusing connections (first from {}): {} served at once already",
                    raw->RemoteAddr().String(), served));
  }
  (void)raw->Close();
  return false;
}

void Server::SetState(Conn* c, State s) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  // The table drops the connection, so Shutdown does not wait for it and Close does not cut it.
  // conn_threads_ stays as it is, because its thread is still running.
  if (s == State::kHijacked) {
    conns_.erase(it);
  } else {
    it->second.state = s;
    it->second.since = clock_.Now();
  }
  changed_.notify_all();
}

void Server::Forget(Conn* c) {
  std::lock_guard lk(mu_);
  // Does nothing for a hijacked connection, which has left the table already; the count still goes
  // down.
  conns_.erase(c);
  if (conn_threads_ > 0) --conn_threads_;
  changed_.notify_all();
}

bool Server::CloseIdle() {
  std::vector<std::shared_ptr<Conn>> cut;
  bool empty;
  {
    std::lock_guard lk(mu_);
    auto now = clock_.Now();
    for (auto& [p, t] : conns_) {
      bool idle = t.state == State::kIdle ||
                  (t.state == State::kNew && now - t.since >= config_.new_conn_grace);
      if (idle) {
        // Marked so that the next pass does not pick it again and Shutdown's wait, which looks for
        // kIdle, does not wake for it.
        t.state = State::kClosed;
        cut.push_back(t.conn);
      } else if (t.conn->IsH2()) {
        // Busy HTTP/2 connections are told to go away: their streams
        // finish and no new one starts.
        cut.push_back(t.conn);
      }
    }
    // Connections retired in this pass still count, as they leave the table only later. Shutdown
    // therefore goes round again until they are gone.
    empty = conns_.empty();
  }
  for (auto& c : cut) c->Retire();
  return empty;
}

base::Status Server::CloseListeners() {
  std::set<std::shared_ptr<netio::Listener>> ls;
  {
    std::lock_guard lk(mu_);
    // Closed from a copy, without the lock, because a Serve loop woken by the close needs mu_ to
    // remove its listener.
    ls = listeners_;
  }
  std::vector<base::Error> errs;
  for (auto& l : ls) {
    // A listener that is already closed is no error, so Close may follow Shutdown, as it does in
    // the destructor.
    if (auto st = l->Close(); !st && !base::Is(st.error(), netio::ErrClosed))
      errs.push_back(st.error());
  }
  if (base::Error e = base::Join(errs)) return std::unexpected(e);
  return {};
}

void Server::SetKeepAlivesEnabled(bool on) {
  keep_alives_ = on;
  if (!on) (void)CloseIdle();
}

base::Status Server::Shutdown(const base::Context& ctx) {
  shutting_down_ = true;
  base::Status lerr = CloseListeners();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    hooks = on_shutdown_;
  }
  for (auto& h : hooks) h();
  // Wakes the wait below when ctx ends. Taking mu_ first keeps the signal from falling between the
  // check of the condition and the start of the wait.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
  for (;;) {
    if (CloseIdle()) return lerr;
    std::unique_lock lk(mu_);
    // Wakes early for a connection gone idle, so it can be cut at once. The poll is still needed:
    // nothing signals that a new connection's grace has run out.
    clock_.WaitFor(lk, changed_, kShutdownPoll, [&] {
      if (ctx.Done() || conns_.empty()) return true;
      for (auto& [p, t] : conns_) {
        if (t.state == State::kIdle) return true;
      }
      return false;
    });
    if (conns_.empty()) return lerr;
    // Connections still busy are left running when ctx ends; a caller that wants them gone must
    // call Close.
    if (ctx.Done()) return std::unexpected(ctx.Err());
  }
}

base::Status Server::Close() {
  shutting_down_ = true;
  close_cancel_();
  base::Status lerr = CloseListeners();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, t] : conns_) {
      t.state = State::kClosed;
      all.push_back(t.conn);
    }
  }
  // Cut after the lock is released and without waiting for the threads; the destructor does the
  // waiting.
  for (auto& c : all) c->Cut();
  return lerr;
}

}  // namespace http
