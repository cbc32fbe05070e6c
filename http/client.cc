// The client transport: connection pool with idle limits and time-outs,
// request writing, response reading, cancellation by context, and the
// small Client on top.
#include "http/client.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "http/internal/wire.h"
#include "netio/kernel.h"

namespace http {
namespace {

// Sends HTTP/1.1 requests over pooled connections. RoundTrip takes an idle connection for the
// scheme and address or dials one, writes the request, reads the answer's head and, where bytes
// follow, returns a body that holds the connection. Reading that body to its end gives the
// connection back through Pool::Put; an early close or an error closes it. Until then a
// registration on the request's context can cut the connection, and it has to be reset before the
// connection is pooled. Do wraps RoundTrip with the client's time-out and error text.
base::SteadyTime Now() { return std::chrono::steady_clock::now(); }

// Tells whether a request may be sent a second time after a pooled connection failed. A body that
// get_body cannot supply again rules it out, whatever the method; a POST qualifies only with an
// Idempotency-Key field.
bool Replayable(const Request& r) {
  if (r.body && !r.get_body) return false;
  return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE" ||
         r.header.Has("Idempotency-Key");
}

// One pooled connection with its reader and writer.
struct PersistConn {
  PersistConn(std::shared_ptr<netio::Conn> c, std::string k)
      : conn(std::move(c)), reader(conn.get()), writer(conn.get(), 16 * 1024), key(std::move(k)) {}
  // Dropping the last reference closes the connection. The failure paths in RoundTrip and the
  // refusals and evictions in Put count on this instead of closing it themselves.
  ~PersistConn() { (void)conn->Close(); }

  // Has to stay declared ahead of reader and writer: members are built in this order, and both are
  // made from its raw pointer.
  std::shared_ptr<netio::Conn> conn;
  wire::Reader reader;
  wire::Writer writer;
  std::string key;
  bool reused = false;
  base::SteadyTime idle_since{};
  std::shared_ptr<base::Timer> idle_timer;
};

// Ends the connection: abort with the context's error where possible.
void Cut(const std::shared_ptr<netio::Conn>& c, const base::Error& why) {
  auto inner = netio::Underlying(c);
  // The reason goes in through Abort before the Close, which would otherwise end the connection
  // without it.
  if (auto* a = dynamic_cast<netio::Abortable*>(inner.get())) {
    a->Abort(why);
  }
  (void)c->Close();
}

}  // namespace

struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  explicit Pool(TransportConfig c) : cfg(std::move(c)) {
    if (!cfg.clock) cfg.clock = &base::SystemClock();
    if (!cfg.dial) {
      cfg.dial = [](const base::Context& ctx, std::string_view network, std::string_view address) {
        return netio::Dial(ctx, network, address);
      };
    }
    if (!cfg.tls_client) {
      netio::TLSClientConfig tc = cfg.tls_config;
      // Offers only http/1.1 when the caller set no protocols, as the reader and writer here speak
      // nothing else.
      if (tc.alpn.empty()) tc.alpn = {"http/1.1"};
      cfg.tls_client =
          [tc](const base::Context& ctx, std::shared_ptr<netio::Conn> raw,
               const std::string& server_name) -> base::Result<std::shared_ptr<netio::Conn>> {
        netio::TLSClientConfig conf = tc;
        if (conf.server_name.empty()) conf.server_name = server_name;
        auto t = netio::TLSClient(ctx, std::move(raw), conf);
        if (!t) return std::unexpected(t.error());
        return std::shared_ptr<netio::Conn>(*t);
      };
    }
  }

  TransportConfig cfg;
  mutable std::mutex mu;  // guards idle and idle_total; never held across I/O or Timer::Stop
  std::map<std::string, std::vector<std::shared_ptr<PersistConn>>> idle;
  // Equals the summed lengths of the lists in idle, so each insert or removal changes both under
  // one hold of mu. A key whose list runs empty is erased.
  size_t idle_total = 0;

  std::shared_ptr<PersistConn> Get(const std::string& key) {
    std::shared_ptr<PersistConn> pc;
    std::shared_ptr<base::Timer> timer;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(key);
      if (it == idle.end() || it->second.empty()) return nullptr;
      // Takes the connection listed last, so the ones idle for longer are left to reach their
      // time-out.
      pc = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
      --idle_total;
      timer = std::move(pc->idle_timer);
    }
    // Stopped after mu is released, because the timer's callback takes mu in Remove. If it fires
    // in between, Remove no longer finds pc and the callback leaves the connection to its new
    // user.
    if (timer) timer->Stop();
    pc->reused = true;
    return pc;
  }

  // True only for the caller that took the connection off the list, which then has the right to
  // close it. False means that a request, an eviction or CloseIdle got there first.
  bool Remove(const PersistConn* target) {
    std::lock_guard lk(mu);
    auto it = idle.find(target->key);
    if (it == idle.end()) return false;
    auto& v = it->second;
    auto pos = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == target; });
    if (pos == v.end()) return false;
    v.erase(pos);
    if (v.empty()) idle.erase(it);
    --idle_total;
    return true;
  }

  // Keeps pc for reuse, within the idle limits. Its idle timer is armed
  // before it enters the list, and every touch of the timer handle is under
  // mu, since another request may take pc out the moment it is listed.
  void Put(std::shared_ptr<PersistConn> pc) {
    if (cfg.disable_keep_alives) return;  // dropping pc closes it
    std::shared_ptr<base::Timer> timer;
    if (cfg.idle_conn_timeout.count() > 0) {
      // Weak references, so that an armed timer keeps neither the pool nor the connection alive.
      std::weak_ptr<Pool> wp = weak_from_this();
      PersistConn* raw = pc.get();
      std::weak_ptr<PersistConn> wpc = pc;
      timer = cfg.clock->AfterFunc(cfg.idle_conn_timeout, [wp, raw, wpc] {
        auto p = wp.lock();
        auto keep = wpc.lock();
        if (!p || !keep) return;
        if (p->Remove(raw)) (void)keep->conn->Close();
      });
    }
    // Declared outside the locked block, so that the reference is dropped, and the connection
    // perhaps closed, only after mu is released.
    std::shared_ptr<PersistConn> evicted;
    std::shared_ptr<base::Timer> stop;
    {
      std::lock_guard lk(mu);
      auto& v = idle[pc->key];
      // A per-host limit of 0 or less keeps nothing, while max_idle_conns of 0 or less means no
      // overall limit. With a limit of 2 and two connections listed, a third is turned away and
      // the listed ones stay.
      if (cfg.max_idle_conns_per_host <= 0 ||
          static_cast<int>(v.size()) >= cfg.max_idle_conns_per_host) {
        // The lookup above created the list if the key was new; an empty one must not stay behind.
        if (v.empty()) idle.erase(pc->key);
        stop = std::move(timer);
      } else {
        pc->idle_since = Now();
        pc->idle_timer = std::move(timer);
        v.push_back(pc);
        ++idle_total;
        // One insert can pass the limit by one at most, so one eviction is enough. With a limit of
        // 2 and hosts A and B listed in that order, adding C makes 3 and drops A.
        if (cfg.max_idle_conns > 0 && idle_total > static_cast<size_t>(cfg.max_idle_conns)) {
          // Evict the connection idle the longest.
          std::string oldest_key;
          size_t oldest_i = 0;
          base::SteadyTime oldest = base::SteadyTime::max();
          for (auto& [k, list] : idle) {
            for (size_t i = 0; i < list.size(); ++i) {
              if (list[i]->idle_since < oldest) {
                oldest = list[i]->idle_since;
                oldest_key = k;
                oldest_i = i;
              }
            }
          }
          auto& list = idle[oldest_key];
          evicted = list[oldest_i];
          list.erase(list.begin() + static_cast<long>(oldest_i));
          if (list.empty()) idle.erase(oldest_key);
          --idle_total;
          stop = std::move(evicted->idle_timer);
        }
      }
    }
    if (stop) stop->Stop();
  }

  void CloseIdle() {
    std::map<std::string, std::vector<std::shared_ptr<PersistConn>>> all;
    {
      std::lock_guard lk(mu);
      // Emptied in one step under mu, so the timers and connections can be ended without it.
      // Connections in use are not listed here and may still be put back later.
      all.swap(idle);
      idle_total = 0;
    }
    for (auto& [k, v] : all) {
      for (auto& pc : v) {
        if (pc->idle_timer) pc->idle_timer->Stop();  // out of the list: no one else holds it
        (void)pc->conn->Close();
      }
    }
  }

  base::Result<std::shared_ptr<PersistConn>> Dial(const Request& req, const std::string& key,
                                                  const std::string& addr) {
    base::Context dctx = req.ctx;
    base::CancelFunc cancel = [] {};
    if (cfg.dial_timeout.count() > 0) {
      auto [c, f] = base::WithTimeout(req.ctx, cfg.dial_timeout);
      dctx = c;
      cancel = f;
    }
    auto conn = cfg.dial(dctx, "tcp", addr);
    // The time-out covers the dial alone; the TLS handshake below starts one of its own from the
    // request's context.
    cancel();
    if (!conn) return std::unexpected(conn.error());
    std::shared_ptr<netio::Conn> c = *conn;
    if (req.url.scheme == "https") {
      base::Context tctx = req.ctx;
      base::CancelFunc tcancel = [] {};
      if (cfg.tls_handshake_timeout.count() > 0) {
        auto [t, f] = base::WithTimeout(req.ctx, cfg.tls_handshake_timeout);
        tctx = t;
        tcancel = f;
      }
      auto tc = cfg.tls_client(tctx, c, req.url.Hostname());
      tcancel();
      if (!tc) return std::unexpected(tc.error());  // a failed handshake closed c
      c = *tc;
    }
    return std::make_shared<PersistConn>(std::move(c), key);
  }
};

namespace {

// The body of a response read off a pooled connection. Its end gives the
// connection back to the pool; closing it early, an error, or the request's
// context ending closes the connection instead.
class TransportBody : public Body {
 public:
  TransportBody(std::shared_ptr<Transport::Pool> pool, std::shared_ptr<PersistConn> pc,
                base::Context::Registration guard, bool keep)
      : pool_(std::move(pool)), pc_(std::move(pc)), guard_(std::move(guard)), keep_(keep) {}
  ~TransportBody() override { (void)Close(); }

  base::Result<size_t> Read(void* buf, size_t len) override {
    // A closed body fails even if it was read to its end, while one that is done but not closed
    // goes on returning 0.
    if (closed_.load()) return std::unexpected(ErrBodyReadAfterClose);
    if (done_) return 0;
    auto n = pc_->reader.ReadBody(buf, len);
    if (!n) {
      Fail();
      // A Close from another thread makes the blocked read fail; the caller is told of the close
      // and not of the connection error it caused.
      if (closed_.load()) return std::unexpected(ErrBodyReadAfterClose);
      if (base::Is(n.error(), ErrBodyTooLarge)) return std::unexpected(ErrResponseTooLarge);
      return n;
    }
    if (*n == 0) return Finish(true);
    if (pc_->reader.BodyDone()) {
      // Hand the connection back as soon as the last byte is in.
      size_t got = *n;
      (void)Finish(false);
      return got;
    }
    return n;
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return {};
    std::lock_guard lk(mu_);
    // Once released_ is set the connection may already serve another request, so a late Close must
    // not touch it.
    if (!released_) (void)pc_->conn->Close();  // wakes a blocked Read
    return {};
  }

 private:
  base::Result<size_t> Finish(bool ret) {
    done_ = true;
    // Has to come before Put: with the registration still in place, the end of this request's
    // context would cut a connection that another request is using.
    guard_.Reset();
    std::lock_guard lk(mu_);
    if (!released_) {
      released_ = true;
      // Close sets closed_ before it waits for mu_, so a Close that races with the last read is
      // seen here and keeps the connection out of the pool.
      if (keep_ && !closed_.load()) {
        pool_->Put(pc_);
      } else {
        (void)pc_->conn->Close();
      }
    }
    (void)ret;
    return 0;
  }
  void Fail() {
    done_ = true;
    guard_.Reset();
    std::lock_guard lk(mu_);
    if (!released_) {
      released_ = true;
      (void)pc_->conn->Close();
    }
  }

  std::shared_ptr<Transport::Pool> pool_;
  std::shared_ptr<PersistConn> pc_;
  base::Context::Registration guard_;
  bool keep_;
  bool done_ = false;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards released_ against a concurrent Close
  bool released_ = false;
};

// The connection of an upgraded exchange, bytes already buffered first.
class UpgradeBody : public ReadWriteBody {
 public:
  // The reader may have read past the 101 head. Those bytes are already the start of the new
  // protocol's stream and are returned before anything from the connection.
  explicit UpgradeBody(std::shared_ptr<PersistConn> pc)
      : pc_(std::move(pc)), buffered_(pc_->reader.TakeBuffered()) {}
  ~UpgradeBody() override { (void)Close(); }

  base::Result<size_t> Read(void* buf, size_t len) override {
    {
      std::lock_guard lk(mu_);
      if (off_ < buffered_.size()) {
        size_t n = std::min(len, buffered_.size() - off_);
        std::memcpy(buf, buffered_.data() + off_, n);
        off_ += n;
        return n;
      }
    }
    // Read without mu_, so a blocked read does not hold the lock.
    return pc_->conn->Read(buf, len);
  }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    return pc_->conn->Write(buf, len);
  }
  base::Status CloseWrite() override { return netio::HalfClose(pc_->conn); }
  base::Status Close() override {
    if (closed_.exchange(true)) return {};
    return pc_->conn->Close();
  }

 private:
  std::shared_ptr<PersistConn> pc_;
  std::mutex mu_;  // guards off_
  std::string buffered_;
  size_t off_ = 0;
  std::atomic<bool> closed_{false};
};

class EmptyBody : public Body {
 public:
  base::Result<size_t> Read(void*, size_t) override { return 0; }
  base::Status Close() override { return {}; }
};

base::Status WriteRequest(PersistConn& pc, Request& req, bool close, const ClientTrace* trace) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string host = !req.host.empty() ? req.host : req.url.host;
  fields.emplace_back("Host", host);
  if (req.header.Has("User-Agent")) {
    std::string ua = req.header.Get("User-Agent");
    if (!ua.empty()) fields.emplace_back("User-Agent", ua);
  }
  if (close && !req.header.HasToken("Connection", "close"))
    fields.emplace_back("Connection", "close");
  // A content_length of 0 means that nothing is sent, even if a body is set; a negative one means
  // an unknown length, sent in chunks. A POST, PUT or PATCH without a body still states a length
  // of 0.
  bool has_body = req.body != nullptr && req.content_length != 0;
  bool chunked = has_body && req.content_length < 0;
  if (chunked) {
    fields.emplace_back("Transfer-Encoding", "chunked");
  } else if (has_body) {
    fields.emplace_back("Content-Length", fmt::format("{}", req.content_length));
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    fields.emplace_back("Content-Length", "0");
  }
  for (const auto* f : req.header.Sorted()) {
    // Host and User-Agent were placed above, and the length fields follow from the body, so the
    // caller's own values cannot contradict what is sent.
    if (EqualFold(f->name, "Host") || EqualFold(f->name, "User-Agent") ||
        EqualFold(f->name, "Content-Length") || EqualFold(f->name, "Transfer-Encoding") ||
        EqualFold(f->name, "Trailer")) {
      continue;
    }
    if (!wire::ValidFieldName(f->name)) {
      return base::Failf("net/http: invalid header field name {}", base::Quote(f->name));
    }
    for (const auto& v : f->values) {
      if (!wire::ValidFieldValue(v)) {
        return base::Failf("net/http: invalid header field value for {}", base::Quote(f->name));
      }
      fields.emplace_back(f->name, v);
    }
  }
  std::string target = req.url.RequestURI();
  // The far side may act on the request from its first byte on: tell the
  // caller before anything is written.
  if (trace && trace->writing_head) trace->writing_head();
  if (auto st = pc.writer.Write(wire::RequestHead(req.method, target, fields)); !st) return st;
  if (has_body) {
    int64_t sent = 0;
    auto copied = CopyBody(*req.body, [&](std::string_view chunk) -> base::Status {
      sent += static_cast<int64_t>(chunk.size());
      // Checked before the chunk is written. With a stated length of 10 and chunks of 8 and 4
      // bytes, the second makes 12 and fails, since the far side would take the excess for the
      // start of another request.
      if (!chunked && sent > req.content_length) {
        return base::Failf("http: ContentLength={} with Body length {}", req.content_length, sent);
      }
      return chunked ? wire::WriteChunk(pc.writer, chunk) : pc.writer.Write(chunk);
    });
    if (!copied) return std::unexpected(copied.error());
    // A body that ends early fails too, as the far side would go on waiting for the rest.
    if (!chunked && *copied != req.content_length) {
      return base::Failf("http: ContentLength={} with Body length {}", req.content_length, *copied);
    }
    if (chunked) {
      if (auto st = wire::WriteLastChunk(pc.writer); !st) return st;
    }
  }
  return pc.writer.Flush();
}

}  // namespace

Transport::Transport(TransportConfig config) : pool_(std::make_shared<Pool>(std::move(config))) {}
// Response bodies hold the pool themselves, so they may outlive the transport.
Transport::~Transport() { pool_->CloseIdle(); }

std::shared_ptr<Transport> Transport::New(TransportConfig config) {
  return std::shared_ptr<Transport>(new Transport(std::move(config)));
}

void Transport::CloseIdleConnections() { pool_->CloseIdle(); }

size_t Transport::IdleCount() const {
  std::lock_guard lk(pool_->mu);
  return pool_->idle_total;
}

base::Result<Response> Transport::RoundTrip(Request& req) {
  const TransportConfig& cfg = pool_->cfg;
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return base::Failf("unsupported protocol scheme {}", base::Quote(req.url.scheme));
  }
  if (req.url.host.empty()) return base::Failf("http: no Host in request URL");
  if (req.ctx.Done()) return std::unexpected(req.ctx.Err());

  std::string port = req.url.Port();
  if (port.empty()) port = req.url.scheme == "https" ? "443" : "80";
  std::string addr = JoinHostPort(req.url.Hostname(), port);
  // The scheme is part of the key, so a plain request never gets a TLS connection to the same
  // address. A URL without a port and one naming the default port share a key such as
  // http|host:80.
  std::string key = req.url.scheme + "|" + addr;
  auto trace = ContextClientTrace(req.ctx);
  bool close = cfg.disable_keep_alives || req.close;

  // Runs twice at most, as a retry needs attempt 0. The second pass may draw another pooled
  // connection, and its failure is final.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<PersistConn> pc = cfg.disable_keep_alives ? nullptr : pool_->Get(key);
    if (!pc) {
      auto d = pool_->Dial(req, key, addr);
      if (!d) {
        if (req.ctx.Done()) return std::unexpected(base::Wrapf(d.error(), "{}", d.error().text()));
        return std::unexpected(d.error());
      }
      pc = *d;
    }
    bool reused = pc->reused;
    if (trace && trace->got_conn) trace->got_conn(reused);
    // The first attempt may have read part of the body, so the retry starts with a fresh one.
    if (attempt > 0 && req.get_body && req.body) {
      auto b = req.get_body();
      if (!b) return std::unexpected(b.error());
      req.body = *b;
    }

    // The request's context ends the exchange: abort the connection.
    std::shared_ptr<netio::Conn> conn = pc->conn;
    base::Context ctx = req.ctx;
    auto guard = req.ctx.OnDone([conn, ctx] { Cut(conn, ctx.Err()); });

    auto fail = [&](const base::Error& e) -> base::Error {
      // When the context has ended, the I/O error is usually just the effect of the cut, so the
      // context's error is reported.
      if (req.ctx.Done()) return req.ctx.Err();
      return e;
    };

    if (auto st = WriteRequest(*pc, req, close, trace.get()); !st) {
      guard.Reset();
      base::Error e = fail(st.error());
      // Only a reused connection earns a retry: the far side may have closed it while it sat idle,
      // which says nothing about the request itself.
      bool retry = reused && attempt == 0 && Replayable(req) && !req.ctx.Done();
      pc.reset();
      if (retry) continue;
      return std::unexpected(e);
    }
    if (cfg.response_header_timeout.count() > 0) {
      (void)pc->conn->SetReadDeadline(Now() + cfg.response_header_timeout);
    }
    wire::Limits limits;
    limits.header_bytes = cfg.max_response_header_bytes;
    limits.header_fields = cfg.max_response_header_fields;
    if (cfg.max_response_body_bytes >= 0)
      limits.body_bytes = static_cast<uint64_t>(cfg.max_response_body_bytes);
    auto head = pc->reader.ReadResponseHead(limits, req.method == "HEAD");
    if (cfg.response_header_timeout.count() > 0)
      (void)pc->conn->SetReadDeadline(netio::kNoDeadline);
    if (!head) {
      guard.Reset();
      base::Error e = head.error();
      // Noted before e is replaced below, since the retry depends on the original error. An answer
      // that broke off in any other way is not retried.
      bool nothing_read = base::Is(e, wire::ErrEOF);
      if (base::Is(e, wire::ErrHeaderTooLarge)) e = ErrResponseTooLarge;
      if (base::Is(e, netio::ErrTimeout) && cfg.response_header_timeout.count() > 0)
        e = ErrResponseHeaderTimeout;
      if (base::Is(e, wire::ErrEOF)) e = base::Error("EOF");
      e = fail(e);
      bool retry = reused && attempt == 0 && nothing_read && Replayable(req) && !req.ctx.Done();
      pc.reset();
      if (retry) continue;
      return std::unexpected(e);
    }

    Response res;
    res.status_code = head->status;
    // A version of 11 gives 1 and 1, and 10 gives 1 and 0.
    res.proto_major = head->version / 10;
    res.proto_minor = head->version % 10;
    res.header = std::move(head->header);
    res.close = !head->keep_alive || close;
    // Points at the caller's request, which has to stay alive for as long as this pointer is used.
    res.request = &req;
    if (head->content_length && !head->chunked)
      res.content_length = static_cast<int64_t>(*head->content_length);
    // An answer to HEAD without a stated length gets -1, as the length is unknown; other answers
    // without a body get 0. A length stated in answer to HEAD is kept, though no bytes follow.
    if (!head->has_body && head->status != kStatusSwitchingProtocols && !head->content_length) {
      res.content_length = req.method == "HEAD" ? -1 : 0;
    }
    if (head->status == kStatusSwitchingProtocols) {
      // From here the connection belongs to the body alone: the end of the request's context no
      // longer cuts it, and it never returns to the pool.
      guard.Reset();
      res.body = std::make_shared<UpgradeBody>(pc);
      return res;
    }
    if (!head->has_body) {
      // Reset before Put, so that a later cancel of this request cannot cut the connection under
      // its next user. When res.close is set, the connection closes as pc goes.
      guard.Reset();
      res.body = std::make_shared<EmptyBody>();
      if (!res.close) {
        pool_->Put(pc);
      }
      return res;
    }
    // The registration moves into the body, so the request's context can still cut the connection
    // while the body is being read.
    res.body = std::make_shared<TransportBody>(pool_, pc, std::move(guard), !res.close);
    return res;
  }
}

std::shared_ptr<Transport> DefaultTransport() {
  // Made on first use and shared by all callers, who therefore share one pool and its limits.
  static std::shared_ptr<Transport> t = Transport::New();
  return t;
}

namespace {

// Closing the body also releases the client's time-out.
std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // Keeps the first letter and lowers the rest, so GET becomes Get in the error text.
    op.push_back(i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return op;
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& ctx, Request& req) {
  base::Context c = ctx;
  base::CancelFunc cancel = [] {};
  if (timeout_.count() > 0) {
    auto [t, f] = base::WithTimeout(ctx, timeout_, clock_ ? *clock_ : base::SystemClock());
    c = t;
    cancel = f;
  }
  // Replaces whatever context the request carried; RoundTrip looks only at req.ctx.
  req.ctx = c;
  auto res = transport()->RoundTrip(req);
  if (!res) {
    cancel();
    base::Error e = res.error();
    std::string text = e.text();
    // The note is added only when the client's own time-out ran out. If the caller's context has
    // ended as well, the error is left as it is.
    if (timeout_.count() > 0 && base::Is(e, base::ErrDeadlineExceeded) && !ctx.Done()) {
      text += " (Client.Timeout exceeded while awaiting headers)";
    }
    return std::unexpected(
        base::Wrapf(e, "{} \"{}\": {}", OpName(req.method), req.url.String(), text));
  }
  // The time-out goes on running while the body is read, so cancel is handed to the body and not
  // called here.
  if (timeout_.count() > 0) res->body = std::make_shared<CancelOnCloseBody>(res->body, cancel);
  return res;
}

}  // namespace http
