// The request loop of one served connection: read a head (with the header,
// read and idle time-outs), refuse what cannot be served, run the handler,
// finish its answer, read past what it left of the body, and go round again
// while the connection may be kept; otherwise close it gracefully. Every
// write to the connection runs under the write and stall limits (ArmWrite).
#include "http/internal/server_conn.h"

#include <exception>

#include "http/internal/h2_conn.h"
#include "http/internal/request_body.h"
#include "http/internal/response_writer.h"

namespace http {
namespace {

// Unread request body the server reads past after a response to keep the
// connection; more than this and the connection is closed instead.
constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;
// How long a closing connection waits for the client's end after the
// server's, so that unread input does not turn the close into a reset that
// could destroy the answer in flight.
constexpr base::Duration kCloseLinger = base::milliseconds(500);

// The earlier of two deadlines, kNoDeadline being the latest of all.
base::SteadyTime Earlier(base::SteadyTime a, base::SteadyTime b) {
  if (a == netio::kNoDeadline) return b;
  if (b == netio::kNoDeadline) return a;
  return std::min(a, b);
}

// A deadline d after t, or none when d is not positive.
base::SteadyTime After(base::SteadyTime t, base::Duration d) {
  return d.count() > 0 ? t + d : netio::kNoDeadline;
}

}  // namespace

base::Duration HeadLimit(const ServerConfig& cfg) {
  base::Duration hd = cfg.read_header_timeout;
  if (cfg.read_timeout.count() > 0 && (hd.count() <= 0 || cfg.read_timeout < hd))
    hd = cfg.read_timeout;
  return hd;
}

bool Server::Conn::Handshake() {
  auto* hs = dynamic_cast<netio::TLSHandshaker*>(raw_.get());
  if (!hs) return true;
  // The handshake counts as part of the first head.
  deadlines_.Set(After(Now(), HeadLimit(srv_->config_)));
  if (auto st = hs->Handshake(ctx_); !st) {
    if (!ctx_.Done())
      srv_->Log(fmt::format("http: TLS handshake error from {}: {}", remote_, st.error()));
    return false;
  }
  deadlines_.Set(netio::kNoDeadline);
  return true;
}

void Server::Conn::Run() {
  if (Handshake()) {
    netio::TLSConn* tls = netio::AsTLS(*raw_);
    if (tls && tls->NegotiatedProtocol() == "h2") {
      auto h2 = std::make_shared<H2Conn>(*this);
      {
        std::lock_guard lk(h2_mu_);
        h2_ = h2;
      }
      if (!srv_->ShuttingDown()) h2->Run();
      {
        std::lock_guard lk(h2_mu_);
        h2_.reset();
      }
    } else {
      bool first = true;
      while (ServeOne(first)) first = false;
    }
  }
  StopBackgroundThread();
  if (!hijacked_) {
    cancel_();
    (void)raw_->Close();
  }
  srv_->Forget(this);
}

void Server::Conn::Retire() {
  std::shared_ptr<H2Conn> h2;
  {
    std::lock_guard lk(h2_mu_);
    h2 = h2_;
  }
  if (h2) {
    h2->GoAway();
  } else {
    Cut();
  }
}

bool Server::Conn::IsH2() {
  std::lock_guard lk(h2_mu_);
  return h2_ != nullptr;
}

void Server::Conn::ArmWrite() {
  deadlines_.SetWrite(Earlier(response_deadline_, After(Now(), srv_->config_.write_stall_timeout)));
}

void Server::Conn::CloseGracefully() {
  (void)writer_.Flush();
  StopBackgroundThread();
  (void)netio::HalfClose(raw_);
  deadlines_.SetRead(Now() + kCloseLinger);
  char buf[4096];
  for (;;) {
    auto n = raw_->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
}

bool Server::Conn::ServeOne(bool first) {
  const ServerConfig& cfg = srv_->config_;
  const base::Duration hd = HeadLimit(cfg);
  if (!first) {
    if (reader_.Buffered() == 0) {
      srv_->SetState(this, State::kIdle);
      if (!srv_->KeepAlivesEnabled() || srv_->ShuttingDown()) return false;
      // Nothing is written while idle: only the wait for the next request
      // has a deadline.
      response_deadline_ = netio::kNoDeadline;
      deadlines_.SetWrite(netio::kNoDeadline);
      base::Duration idle = cfg.idle_timeout.count() > 0 ? cfg.idle_timeout : cfg.read_timeout;
      deadlines_.SetRead(After(Now(), idle));
      if (!reader_.Fill()) return false;
    }
  } else {
    deadlines_.SetRead(After(Now(), hd));
    if (!reader_.Fill()) return false;
  }
  srv_->SetState(this, State::kActive);

  // The head's limit counts from its first byte.
  base::SteadyTime start = Now();
  deadlines_.SetRead(After(start, hd));

  wire::Limits limits;
  limits.header_bytes = cfg.max_header_bytes;
  limits.header_fields = cfg.max_header_fields;
  if (cfg.max_body_bytes >= 0) limits.body_bytes = static_cast<uint64_t>(cfg.max_body_bytes);
  auto head = reader_.ReadRequestHead(limits);
  if (!head) {
    const base::Error& e = head.error();
    if (base::Is(e, wire::ErrHeaderTooLarge)) {
      WriteRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\n"
          "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      CloseGracefully();
    } else if (base::Is(e, wire::ErrMalformed)) {
      WriteRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request");
      CloseGracefully();
    }
    return false;
  }

  deadlines_.SetRead(After(start, cfg.read_timeout));
  response_deadline_ = After(Now(), cfg.write_timeout);
  deadlines_.SetWrite(response_deadline_);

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
    WriteRaw(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request");
    CloseGracefully();
    return false;
  }
  req.url = std::move(*url);
  req.host = !req.url.host.empty() ? req.url.host : req.header.Get("Host");
  if (req.proto_minor >= 1 && !req.header.Has("Host")) {
    WriteRaw(
        "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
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
  // Read past what the handler left of the body, to keep the connection,
  // within the time a head may take: a client that stops sending a body
  // nobody wants does not hold the connection.
  if (!reader_.BodyDone()) {
    deadlines_.SetRead(Earlier(After(start, cfg.read_timeout), After(Now(), hd)));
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

}  // namespace http
