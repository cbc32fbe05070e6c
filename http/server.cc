// The HTTP/1.1 server: accept loop, one thread per connection, the response
// writer, keep-alive, time-outs, takeover and the two ways of stopping.
#include "http/server.h"

#include <ctime>
#include <exception>

#include "http/internal/wire.h"

namespace http {
namespace {

// Body bytes gathered before the head is sent, so that a short answer goes
// out with a Content-Length and in one write.
constexpr size_t kBufferBeforeChunking = 2048;
// Unread request body the server reads past after a response to keep the
// connection; more than this and the connection is closed instead.
constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;
// How long a closing connection waits for the client's end after the
// server's, so that unread input does not turn the close into a reset that
// could destroy the answer in flight.
constexpr base::Duration kCloseLinger = base::milliseconds(500);
// How often Shutdown looks again at connections that are still busy.
constexpr base::Duration kShutdownPoll = base::milliseconds(500);

// A past, non-zero deadline: blocked and later reads fail at once.
const base::SteadyTime kPastDeadline{std::chrono::nanoseconds(1)};

base::SteadyTime Now() { return std::chrono::steady_clock::now(); }

std::string HTTPDate() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// The media type a body's first bytes suggest, for answers that name none.
std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
  std::string_view s = d.substr(i);
  auto starts_ci = [&](std::string_view p) { return s.size() >= p.size() && EqualFold(s.substr(0, p.size()), p); };
  if (starts_ci("<!DOCTYPE HTML") || starts_ci("<html") || starts_ci("<head") || starts_ci("<body") ||
      starts_ci("<p") || starts_ci("<div") || starts_ci("<h1")) {
    return "text/html; charset=utf-8";
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (d.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (d.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

// One served connection: its reader and writer, the background read that
// notices a client going away while its handler runs, and the request loop.
class Server::Conn : public std::enable_shared_from_this<Server::Conn> {
 public:
  Conn(Server* srv, std::shared_ptr<netio::Conn> raw, base::Context ctx, base::CancelFunc cancel)
      : srv_(srv),
        raw_(std::move(raw)),
        reader_(raw_.get()),
        writer_(raw_.get()),
        remote_(raw_->RemoteAddr().String()),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}

  ~Conn() { StopBackgroundThread(); }

  void Run();

  // Closes the connection from another thread (Shutdown, Close). The
  // connection goes before the context ends: a handler woken by the cancel
  // would otherwise have its answer written out before the close.
  void Cut() {
    (void)raw_->Close();
    cancel_();
  }

 private:
  friend class ServerResponse;
  friend class ServerBody;

  bool ServeOne(bool first);
  void WriteRaw(std::string_view bytes) {
    (void)writer_.Write(bytes);
    (void)writer_.Flush();
  }
  void CloseGracefully();

  // Background read: one byte read while a handler runs, so that the
  // request's context ends as soon as the client goes away.
  void StartBackgroundRead(base::CancelFunc on_gone);
  void AbortBackgroundRead();
  void StopBackgroundThread();
  void BackgroundLoop();

  Server* srv_;
  std::shared_ptr<netio::Conn> raw_;
  wire::Reader reader_;
  wire::Writer writer_;
  std::string remote_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool hijacked_ = false;

  std::mutex bg_mu_;  // guards the bg_ fields; never held across a read
  std::condition_variable bg_cv_;
  std::thread bg_thread_;
  bool bg_want_ = false;     // a read is asked for
  bool bg_active_ = false;   // a read is asked for or running
  bool bg_aborting_ = false;
  bool bg_exit_ = false;
  bool bg_gone_ = false;     // the client went away (EOF or error)
  std::string bg_stash_;
  base::CancelFunc bg_on_gone_;
};

void Server::Conn::StartBackgroundRead(base::CancelFunc on_gone) {
  std::lock_guard lk(bg_mu_);
  if (bg_gone_ || bg_active_) return;
  if (!bg_thread_.joinable()) {
    bg_thread_ = std::thread([this] {
      base::NameThisThread("http-bgread");
      BackgroundLoop();
    });
  }
  bg_on_gone_ = std::move(on_gone);
  bg_want_ = true;
  bg_active_ = true;
  bg_cv_.notify_all();
}

void Server::Conn::BackgroundLoop() {
  std::unique_lock lk(bg_mu_);
  for (;;) {
    bg_cv_.wait(lk, [&] { return bg_want_ || bg_exit_; });
    if (bg_exit_) return;
    bg_want_ = false;
    lk.unlock();
    char b;
    auto n = raw_->Read(&b, 1);
    lk.lock();
    base::CancelFunc gone;
    if (n && *n == 1) {
      bg_stash_.push_back(b);
    } else if (n || !(bg_aborting_ && base::Is(n.error(), netio::ErrTimeout))) {
      bg_gone_ = true;
      gone = std::move(bg_on_gone_);
    }
    bg_on_gone_ = nullptr;
    bg_active_ = false;
    bg_cv_.notify_all();
    if (gone) {
      lk.unlock();
      gone();
      lk.lock();
    }
  }
}

void Server::Conn::AbortBackgroundRead() {
  {
    std::unique_lock lk(bg_mu_);
    if (!bg_active_) {
      reader_.Append(bg_stash_);
      bg_stash_.clear();
      return;
    }
    bg_aborting_ = true;
  }
  (void)raw_->SetReadDeadline(kPastDeadline);
  std::string stash;
  {
    std::unique_lock lk(bg_mu_);
    bg_cv_.wait(lk, [&] { return !bg_active_; });
    bg_aborting_ = false;
    stash.swap(bg_stash_);
  }
  (void)raw_->SetReadDeadline(netio::kNoDeadline);
  reader_.Append(stash);
}

void Server::Conn::StopBackgroundThread() {
  AbortBackgroundRead();
  {
    std::lock_guard lk(bg_mu_);
    bg_exit_ = true;
    bg_cv_.notify_all();
  }
  if (bg_thread_.joinable()) bg_thread_.join();
}

// The writer a handler answers through.
class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(Server::Conn& c, Request& req, Server* srv) : c_(c), req_(req), srv_(srv) {
    head_method_ = req.method == "HEAD";
  }

  using ResponseWriter::Write;
  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    snapshot_ = header_;
    if (std::string cl = snapshot_.Get("Content-Length"); !cl.empty()) {
      try {
        size_t pos = 0;
        long long v = std::stoll(cl, &pos);
        if (pos == cl.size() && v >= 0) {
          declared_ = v;
        } else {
          snapshot_.Del("Content-Length");
        }
      } catch (const std::exception&) {
        snapshot_.Del("Content-Length");
      }
    }
  }

  base::Result<size_t> Write(const void* buf, size_t len) override {
    if (hijacked_) return std::unexpected(ErrHijacked);
    if (!wrote_header_) WriteHeader(200);
    if (len == 0) return 0;
    if (!BodyAllowedForStatus(status_)) return std::unexpected(ErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(len) > declared_) {
      return std::unexpected(ErrContentLength);
    }
    written_ += static_cast<int64_t>(len);
    if (head_method_) return len;
    std::string_view data(static_cast<const char*>(buf), len);
    if (!committed_) {
      pre_.append(data);
      if (pre_.size() <= kBufferBeforeChunking) return len;
      Commit(false);
      std::string pre = std::move(pre_);
      pre_.clear();
      if (auto st = WriteBody(pre); !st) return std::unexpected(st.error());
      return len;
    }
    if (auto st = WriteBody(data); !st) return std::unexpected(st.error());
    return len;
  }

  base::Status Flush() override {
    if (hijacked_) return std::unexpected(ErrHijacked);
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) {
      Commit(false);
      std::string pre = std::move(pre_);
      pre_.clear();
      if (auto st = WriteBody(pre); !st) return st;
    }
    return c_.writer_.Flush();
  }

  base::Result<Hijacked> Hijack() override {
    if (hijacked_) return std::unexpected(ErrHijacked);
    if (wrote_header_) {
      if (auto st = Flush(); !st) return std::unexpected(st.error());
    }
    if (auto st = c_.writer_.Flush(); !st) return std::unexpected(st.error());
    c_.AbortBackgroundRead();
    hijacked_ = true;
    c_.hijacked_ = true;
    (void)c_.raw_->SetDeadline(netio::kNoDeadline);
    Hijacked h{c_.raw_, c_.reader_.TakeBuffered()};
    srv_->SetState(&c_, Server::State::kHijacked);
    return h;
  }

  void Abort() override {
    aborted_ = true;
    close_after_ = true;
  }

  // After the handler: sends what is left and ends the body.
  void Finish() {
    if (hijacked_ || aborted_) return;
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) {
      Commit(true);
      std::string pre = std::move(pre_);
      pre_.clear();
      (void)WriteBody(pre);
    }
    if (chunked_) (void)wire::WriteLastChunk(c_.writer_);
    (void)c_.writer_.Flush();
    if (declared_ >= 0 && written_ < declared_ && BodyAllowedForStatus(status_) && !head_method_) {
      close_after_ = true;  // the client waits for bytes that will never come
    }
    if (c_.writer_.err()) close_after_ = true;
  }

  bool close_after() const { return close_after_ || aborted_; }
  bool hijacked() const { return hijacked_; }
  bool committed() const { return committed_; }
  bool aborted() const { return aborted_; }
  void set_close_after() { close_after_ = true; }

 private:
  base::Status WriteBody(std::string_view data) {
    if (data.empty() || head_method_ || !BodyAllowedForStatus(status_)) return {};
    if (chunked_) return wire::WriteChunk(c_.writer_, data);
    return c_.writer_.Write(data);
  }

  // Writes the head. final: the handler has returned, so the length of a
  // body still held in pre_ is known.
  void Commit(bool final) {
    committed_ = true;
    bool body_allowed = BodyAllowedForStatus(status_);
    std::string content_type, connection, transfer_encoding, date, content_length;

    bool has_cl = declared_ >= 0;
    if (!has_cl && final && body_allowed && !(head_method_ && written_ == 0)) {
      content_length = fmt::format("{}", written_);
      has_cl = true;
    }
    if (!snapshot_.Has("Content-Type") && body_allowed && !pre_.empty() &&
        !snapshot_.Has("Transfer-Encoding")) {
      content_type = SniffContentType(pre_);
    }
    if (!snapshot_.Has("Date")) date = HTTPDate();

    bool http11 = req_.proto_major == 1 && req_.proto_minor >= 1;
    if (!has_cl && body_allowed && !head_method_) {
      if (http11) {
        chunked_ = true;
        transfer_encoding = "chunked";
        snapshot_.Del("Transfer-Encoding");
      } else {
        close_after_ = true;  // the end of the body is the end of the connection
      }
    }
    if (req_.close || !srv_->KeepAlivesEnabled() || srv_->ShuttingDown() ||
        snapshot_.HasToken("Connection", "close")) {
      close_after_ = true;
    }
    bool keep_alive_10 = false;
    if (!http11) {
      keep_alive_10 = !close_after_ && has_cl && req_.header.HasToken("Connection", "keep-alive");
      if (!keep_alive_10) close_after_ = true;
    }
    if (close_after_ && !snapshot_.HasToken("Connection", "close")) {
      snapshot_.Del("Connection");
      connection = "close";
    } else if (keep_alive_10 && !snapshot_.Has("Connection")) {
      connection = "keep-alive";
    }

    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto* f : snapshot_.Sorted()) {
      if (!wire::ValidFieldName(f->name)) continue;
      if (chunked_ && EqualFold(f->name, "Content-Length")) continue;
      for (const auto& v : f->values) fields.emplace_back(f->name, SanitizeValue(v));
    }
    if (!content_type.empty()) fields.emplace_back("Content-Type", content_type);
    if (!connection.empty()) fields.emplace_back("Connection", connection);
    if (!transfer_encoding.empty()) fields.emplace_back("Transfer-Encoding", transfer_encoding);
    if (!date.empty()) fields.emplace_back("Date", date);
    if (!content_length.empty()) fields.emplace_back("Content-Length", content_length);

    std::string_view reason = StatusText(status_);
    std::string other;
    if (reason.empty()) {
      other = fmt::format("status code {}", status_);
      reason = other;
    }
    (void)c_.writer_.Write(wire::ResponseHead(http11 ? 11 : 10, status_, reason, fields));
  }

  Server::Conn& c_;
  Request& req_;
  Server* srv_;
  http::Header header_;
  http::Header snapshot_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool head_method_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pre_;
};

// A request body, read straight off the connection by the handler.
class ServerBody : public Body {
 public:
  ServerBody(Server::Conn& c, ServerResponse& w, bool expect_continue, base::CancelFunc on_gone)
      : c_(c), w_(w), expect_continue_(expect_continue), on_gone_(std::move(on_gone)) {}

  base::Result<size_t> Read(void* buf, size_t len) override {
    if (closed_) return std::unexpected(ErrBodyReadAfterClose);
    if (w_.hijacked()) return std::unexpected(ErrHijacked);
    if (eof_) return 0;
    if (expect_continue_ && !w_.committed()) {
      expect_continue_ = false;
      (void)c_.writer_.Write("HTTP/1.1 100 Continue\r\n\r\n");
      (void)c_.writer_.Flush();
    }
    auto n = c_.reader_.ReadBody(buf, len);
    if (!n) {
      if (base::Is(n.error(), ErrBodyTooLarge)) w_.set_close_after();
      return n;
    }
    if (*n == 0) {
      eof_ = true;
      c_.StartBackgroundRead(on_gone_);
    }
    return n;
  }

  base::Status Close() override {
    closed_ = true;
    return {};
  }

  bool continue_pending() const { return expect_continue_; }

 private:
  Server::Conn& c_;
  ServerResponse& w_;
  bool expect_continue_;
  base::CancelFunc on_gone_;
  bool closed_ = false;
  bool eof_ = false;
};

void Server::Conn::Run() {
  bool first = true;
  while (ServeOne(first)) first = false;
  if (!hijacked_) {
    StopBackgroundThread();
    cancel_();
    (void)raw_->Close();
    srv_->Forget(this);
  } else {
    StopBackgroundThread();
  }
}

void Server::Conn::CloseGracefully() {
  (void)writer_.Flush();
  StopBackgroundThread();
  (void)netio::HalfClose(raw_);
  (void)raw_->SetReadDeadline(Now() + kCloseLinger);
  char buf[4096];
  for (;;) {
    auto n = raw_->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
}

bool Server::Conn::ServeOne(bool first) {
  const ServerConfig& cfg = srv_->config_;
  if (!first) {
    if (reader_.Buffered() == 0) {
      srv_->SetState(this, State::kIdle);
      if (!srv_->KeepAlivesEnabled() || srv_->ShuttingDown()) return false;
      base::Duration idle = cfg.idle_timeout.count() > 0 ? cfg.idle_timeout : cfg.read_timeout;
      (void)raw_->SetReadDeadline(idle.count() > 0 ? Now() + idle : netio::kNoDeadline);
      if (!reader_.Fill()) return false;
    }
  } else {
    base::Duration hd = cfg.read_header_timeout.count() > 0 ? cfg.read_header_timeout : cfg.read_timeout;
    (void)raw_->SetReadDeadline(hd.count() > 0 ? Now() + hd : netio::kNoDeadline);
    if (!reader_.Fill()) return false;
  }
  srv_->SetState(this, State::kActive);

  base::SteadyTime start = Now();
  base::Duration hd = cfg.read_header_timeout.count() > 0 ? cfg.read_header_timeout : cfg.read_timeout;
  (void)raw_->SetReadDeadline(hd.count() > 0 ? start + hd : netio::kNoDeadline);

  wire::Limits limits;
  limits.header_bytes = cfg.max_header_bytes;
  if (cfg.max_body_bytes >= 0) limits.body_bytes = static_cast<uint64_t>(cfg.max_body_bytes);
  auto head = reader_.ReadRequestHead(limits);
  if (!head) {
    const base::Error& e = head.error();
    if (base::Is(e, wire::ErrHeaderTooLarge)) {
      WriteRaw("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      CloseGracefully();
    } else if (base::Is(e, wire::ErrMalformed)) {
      WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n400 Bad Request");
      CloseGracefully();
    }
    return false;
  }

  (void)raw_->SetReadDeadline(cfg.read_timeout.count() > 0 ? start + cfg.read_timeout : netio::kNoDeadline);
  (void)raw_->SetWriteDeadline(cfg.write_timeout.count() > 0 ? Now() + cfg.write_timeout : netio::kNoDeadline);

  Request req;
  req.method = head->method;
  req.request_uri = head->target;
  req.proto_major = head->version / 10;
  req.proto_minor = head->version % 10;
  req.header = std::move(head->header);
  req.remote_addr = remote_;
  req.close = !head->keep_alive;
  auto url = ParseRequestURI(head->target);
  if (!url) {
    WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n400 Bad Request");
    CloseGracefully();
    return false;
  }
  req.url = std::move(*url);
  req.host = !req.url.host.empty() ? req.url.host : req.header.Get("Host");
  if (req.proto_minor >= 1 && !req.header.Has("Host")) {
    WriteRaw("HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
             "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
    CloseGracefully();
    return false;
  }
  req.header.Del("Host");
  req.content_length = head->chunked ? -1 : static_cast<int64_t>(head->content_length.value_or(0));

  auto [rctx, rcancel] = base::WithCancel(ctx_);
  req.ctx = rctx;
  ServerResponse w(*this, req, srv_);
  bool expect_continue = req.header.HasToken("Expect", "100-continue") && req.proto_minor >= 1;
  req.header.Del("Expect");
  auto body = std::make_shared<ServerBody>(*this, w, expect_continue, rcancel);
  req.body = body;
  if (!head->has_body) {
    req.content_length = 0;
    StartBackgroundRead(rcancel);
  }

  try {
    if (cfg.handler) {
      cfg.handler(w, req);
    } else {
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
    }
  } catch (const std::exception& e) {
    srv_->Log(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    w.Abort();
  } catch (...) {
    srv_->Log(fmt::format("http: panic serving {}", remote_));
    w.Abort();
  }
  if (w.hijacked()) {
    rcancel();
    return false;
  }
  AbortBackgroundRead();
  w.Finish();
  rcancel();
  if (w.close_after()) {
    if (!w.aborted()) CloseGracefully();
    return false;
  }
  if (body->continue_pending() && !reader_.BodyDone()) {
    // The client still waits for a go-ahead for a body nobody read.
    CloseGracefully();
    return false;
  }
  // Read past what the handler left of the body, to keep the connection.
  if (!reader_.BodyDone()) {
    char buf[8192];
    int64_t left = kMaxPostHandlerReadBytes;
    while (left > 0 && !reader_.BodyDone()) {
      auto n = reader_.ReadBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      left -= static_cast<int64_t>(*n);
    }
    if (!reader_.BodyDone()) {
      CloseGracefully();
      return false;
    }
  }
  {
    std::lock_guard lk(bg_mu_);
    if (bg_gone_) return false;
  }
  return true;
}

// --- Server ---

Server::Server(ServerConfig config) : config_(std::move(config)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closed_ctx_ = ctx;
  close_cancel_ = cancel;
}

Server::~Server() {
  (void)Close();
  threads_.Wait();
}

void Server::Log(std::string line) {
  if (config_.error_log) config_.error_log(std::move(line));
}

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

base::Status Server::Serve(std::shared_ptr<netio::Listener> l) {
  std::function<base::Context(netio::Listener&)> base_hook;
  {
    std::lock_guard lk(mu_);
    if (shutting_down_) return std::unexpected(ErrServerClosed);
    listeners_.insert(l);
    base_hook = config_.base_context;
  }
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
      backoff = backoff.count() == 0 ? base::milliseconds(5) : std::min<base::Duration>(backoff * 2, base::seconds(1));
      Log(fmt::format("http: Accept error: {}; retrying in {}ms", c.error(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
      (void)base::Sleep(closed_ctx_, backoff);
      continue;
    }
    backoff = base::Duration{0};
    std::shared_ptr<netio::Conn> raw = *c;
    base::Context cctx = config_.conn_context ? config_.conn_context(base, raw) : base;
    auto [ctx, cancel] = base::WithCancel(cctx);
    auto conn = std::make_shared<Conn>(this, raw, ctx, cancel);
    {
      std::lock_guard lk(mu_);
      if (shutting_down_) {
        (void)raw->Close();
        continue;
      }
      conns_[conn.get()] = Tracked{conn, State::kNew, Now()};
    }
    threads_.Go(config_.thread_name, [conn] { conn->Run(); });
  }
}

void Server::SetState(Conn* c, State s) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  if (s == State::kHijacked) {
    conns_.erase(it);
  } else {
    it->second.state = s;
    it->second.since = Now();
  }
  changed_.notify_all();
}

void Server::Forget(Conn* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
  changed_.notify_all();
}

bool Server::CloseIdle() {
  std::vector<std::shared_ptr<Conn>> cut;
  bool empty;
  {
    std::lock_guard lk(mu_);
    auto now = Now();
    for (auto& [p, t] : conns_) {
      bool idle = t.state == State::kIdle ||
                  (t.state == State::kNew && now - t.since >= config_.new_conn_grace);
      if (idle) {
        t.state = State::kClosed;
        cut.push_back(t.conn);
      }
    }
    empty = conns_.empty();
  }
  for (auto& c : cut) c->Cut();
  return empty;
}

base::Status Server::CloseListeners() {
  std::set<std::shared_ptr<netio::Listener>> ls;
  {
    std::lock_guard lk(mu_);
    ls = listeners_;
  }
  std::vector<base::Error> errs;
  for (auto& l : ls) {
    if (auto st = l->Close(); !st && !base::Is(st.error(), netio::ErrClosed)) errs.push_back(st.error());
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
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
  for (;;) {
    if (CloseIdle()) return lerr;
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, kShutdownPoll, [&] {
      if (ctx.Done() || conns_.empty()) return true;
      for (auto& [p, t] : conns_) {
        if (t.state == State::kIdle) return true;
      }
      return false;
    });
    if (conns_.empty()) return lerr;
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
  for (auto& c : all) c->Cut();
  return lerr;
}

}  // namespace http
