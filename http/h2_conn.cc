// HTTP/2 on a served connection, on nghttp2's session: each request stream
// becomes one Request handed to the server's handler on a thread of its
// own, with the same ResponseWriter model as HTTP/1.1. The request body is
// read by the handler as it arrives and the window is opened again only by
// what it reads; the answer leaves as DATA as the handler writes and
// flushes. A GOAWAY ends the connection gracefully (drain, idle time-out,
// keep-alives off): the running streams finish and the connection closes.
#include "http/internal/h2_conn.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "http/internal/response_writer.h"
#include "http/internal/sniff.h"
#include "http/internal/wire.h"

namespace http {
namespace {

// Answer bytes a stream holds before its handler's writes block.
constexpr size_t kStreamBuffer = 64 << 10;
// Answer bytes gathered before the head is sent, as on HTTP/1.1.
constexpr size_t kBufferBeforeCommit = 2048;
// Bytes of frames handed to one write of the connection.
constexpr size_t kSendChunk = 64 << 10;
// The connection's receive window: what all streams' unread bodies may
// hold together. Each stream's own window is the protocol's 64 KiB.
constexpr int32_t kConnWindow = 1 << 20;
// How long a closing connection waits for the client's end after the
// server's (as on HTTP/1.1).
constexpr base::Duration kCloseLinger = base::milliseconds(500);
// Per-field overhead counted against the header list size (RFC 9113 6.5.2).
constexpr size_t kFieldOverhead = 32;

base::SteadyTime After(base::SteadyTime t, base::Duration d) {
  return d.count() > 0 ? t + d : netio::kNoDeadline;
}

// Response fields that belong to a connection, never sent on HTTP/2.
bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
         EqualFold(name, "Proxy-Connection") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Upgrade");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nghttp2_nv NV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One request stream. Guarded by the connection's mu_.
struct H2Conn::Stream {
  int32_t id = 0;
  // The request head as it arrives.
  std::string method, path, authority, scheme;
  Header header;
  std::vector<std::string> cookies;
  size_t head_bytes = 0;
  size_t head_fields = 0;
  bool too_large = false;
  bool has_handler = false;
  // The request body: received and not yet read; whether it has ended.
  std::string in;
  bool in_done = false;
  int64_t body_read = 0;
  bool expect_continue = false;
  // The answer's bytes not yet framed, and whether they are all there.
  std::string out;
  bool out_done = false;
  bool submitted = false;  // the answer's head is with the session
  bool closed = false;     // the session closed the stream (either side)
  uint32_t close_code = 0;
  bool handler_done = false;
  Request req;
  base::CancelFunc cancel;
};

// The writer a stream's handler answers through.
class H2Response : public ResponseWriter {
 public:
  H2Response(H2Conn& c, std::shared_ptr<H2Conn::Stream> s) : c_(c), s_(std::move(s)) {
    head_method_ = s_->req.method == "HEAD";
  }
  using ResponseWriter::Write;
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(const void* buf, size_t len) override;
  base::Status Flush() override;
  base::Result<Hijacked> Hijack() override { return std::unexpected(ErrNotOnHTTP2); }
  void Abort() override;
  // After the handler: sends what is left and ends the stream.
  void Finish();
  bool committed() const { return committed_; }

 private:
  void Commit(bool final);
  // Queues answer bytes, waiting while the stream holds kStreamBuffer.
  base::Status Queue(std::string_view data, bool push);

  H2Conn& c_;
  std::shared_ptr<H2Conn::Stream> s_;
  http::Header header_, snapshot_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool aborted_ = false;
  bool head_method_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pre_;
};

// A stream's request body as its handler reads it.
class H2Body : public Body {
 public:
  H2Body(H2Conn& c, std::shared_ptr<H2Conn::Stream> s, H2Response& w)
      : c_(c), s_(std::move(s)), w_(w) {}
  base::Result<size_t> Read(void* buf, size_t len) override;
  base::Status Close() override {
    closed_ = true;
    return {};
  }

 private:
  H2Conn& c_;
  std::shared_ptr<H2Conn::Stream> s_;
  H2Response& w_;
  bool closed_ = false;
};

// ---- the connection ----

H2Conn::H2Conn(Server::Conn& c)
    : c_(c), srv_(c.srv_), cfg_(c.srv_->config_), head_limit_(HeadLimit(c.srv_->config_)) {}

H2Conn::~H2Conn() {
  if (session_) nghttp2_session_del(session_);
}

bool H2Conn::Busy() const { return !streams_.empty() || handlers_ > 0; }

void H2Conn::UpdateBusy() {
  bool busy = Busy();
  if (going_away_ && !busy) {
    // Wakes the reader, which then closes the connection.
    c_.deadlines_.SetRead(internal::kPastDeadline);
    return;
  }
  if (busy == busy_) return;
  busy_ = busy;
  srv_->SetState(&c_, busy ? Server::State::kActive : Server::State::kIdle);
  if (busy) {
    c_.deadlines_.SetRead(netio::kNoDeadline);
  } else if (got_headers_) {
    base::Duration idle = cfg_.idle_timeout.count() > 0 ? cfg_.idle_timeout : cfg_.read_timeout;
    c_.deadlines_.SetRead(After(c_.Now(), idle));
  } else {
    c_.deadlines_.SetRead(head_deadline_);
  }
}

void H2Conn::Cancels() {
  std::vector<base::CancelFunc> run;
  {
    std::lock_guard lk(mu_);
    run.swap(cancels_);
  }
  for (auto& f : run) f();
}

void H2Conn::Run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window opens as handlers read, not as frames arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_server_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  {
    std::lock_guard lk(mu_);
    session_ = session;  // GoAway may look from another thread
  }
  if (rv != 0) {
    srv_->Log(fmt::format("http2: cannot serve {}: {}", c_.remote_, nghttp2_strerror(rv)));
    return;
  }

  // The preface and the first request head must come within the head
  // time-out, counted from the handshake's end.
  head_deadline_ = After(c_.Now(), head_limit_);
  c_.deadlines_.SetRead(head_deadline_);
  {
    std::lock_guard lk(mu_);
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, cfg_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, cfg_.max_header_bytes},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    if (!srv_->KeepAlivesEnabled() || srv_->ShuttingDown()) {
      going_away_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }
  Pump();

  bool graceful = false;
  std::vector<uint8_t> buf(16 << 10);
  for (;;) {
    auto n = c_.raw_->Read(buf.data(), buf.size());
    if (!n || *n == 0) {
      std::lock_guard lk(mu_);
      // A time-out while nothing runs is the idle limit or the end of a
      // GOAWAY: the client is told, then the connection closes.
      graceful = n.has_value() || (base::Is(n.error(), netio::ErrTimeout) && !Busy() && !dead_);
      if (graceful && !going_away_ && got_headers_) {
        going_away_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
      }
      if (!got_headers_) graceful = false;  // a slow or silent client is cut
      break;
    }
    bool done;
    {
      std::lock_guard lk(mu_);
      ssize_t used = nghttp2_session_mem_recv(session_, buf.data(), *n);
      StartHandlers();
      UpdateBusy();
      done =
          used < 0 || dead_ ||
          (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) ||
          (going_away_ && !Busy());
      graceful = used >= 0 && !dead_;
    }
    Cancels();
    Pump();
    if (done) break;
  }

  if (graceful) {
    Pump();
    CloseGracefully();
  }
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (s->cancel) cancels_.push_back(s->cancel);
    }
    streams_.clear();
    cv_.notify_all();
  }
  (void)c_.raw_->Close();
  Cancels();
  threads_.Wait();
}

void H2Conn::CloseGracefully() {
  (void)netio::HalfClose(c_.raw_);
  c_.deadlines_.SetRead(c_.Now() + kCloseLinger);
  char buf[4096];
  for (;;) {
    auto n = c_.raw_->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
}

void H2Conn::GoAway() {
  {
    std::lock_guard lk(mu_);
    if (going_away_ || dead_ || !session_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    UpdateBusy();
  }
  Pump();
}

void H2Conn::Pump() {
  {
    std::lock_guard lk(mu_);
    want_send_ = true;
  }
  for (;;) {
    std::unique_lock w(write_mu_, std::try_to_lock);
    // The holder sees want_send_ before it lets go.
    if (!w.owns_lock()) return;
    for (;;) {
      std::string out;
      {
        std::lock_guard lk(mu_);
        if (!want_send_ || dead_ || !session_) break;
        want_send_ = false;
        for (;;) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n <= 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
          if (out.size() >= kSendChunk) {
            want_send_ = true;
            break;
          }
        }
      }
      if (out.empty()) continue;
      c_.deadlines_.SetWrite(After(c_.Now(), cfg_.write_stall_timeout));
      auto st = c_.raw_->Write(out.data(), out.size());
      c_.deadlines_.SetWrite(netio::kNoDeadline);
      if (!st) {
        {
          std::lock_guard lk(mu_);
          dead_ = true;
          cv_.notify_all();
        }
        (void)c_.raw_->Close();  // wakes the reader, which ends the rest
        return;
      }
    }
    w.unlock();
    std::lock_guard lk(mu_);
    if (!want_send_ || dead_) return;
  }
}

// ---- callbacks ----

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Handlers still running on streams the client gave up count too: the
  // threads are what the cap holds down.
  if (c->handlers_ + c->to_start_.size() >= c->cfg_.max_concurrent_streams) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  c->streams_[s->id] = s;
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto it = c->streams_.find(frame->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  Stream& s = *it->second;
  if (s.has_handler || s.too_large) return 0;  // trailers, or past the cap
  s.head_bytes += namelen + valuelen + kFieldOverhead;
  if (s.head_bytes > c->cfg_.max_header_bytes || ++s.head_fields > c->cfg_.max_header_fields) {
    s.too_large = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s.method = v;
  } else if (n == ":path") {
    s.path = v;
  } else if (n == ":authority") {
    s.authority = v;
  } else if (n == ":scheme") {
    s.scheme = v;
  } else if (n == "cookie") {
    s.cookies.emplace_back(v);
  } else if (!n.starts_with(':')) {
    s.header.Add(n, v);
  }
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = c->streams_.find(frame->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->in_done = true;
    c->cv_.notify_all();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
    c->got_headers_ = true;
    c->HeadDone(s);
  }
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto it = c->streams_.find(frame->hd.stream_id);
  // The answer is complete while the client still sends a body nobody will
  // read: the stream ends here (RFC 9113 8.1).
  if (it != c->streams_.end() && !it->second->in_done) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                        size_t len, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end() || it->second->handler_done || !it->second->has_handler) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  it->second->in.append(reinterpret_cast<const char*>(data), len);
  c->cv_.notify_all();
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                          void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  s->closed = true;
  s->close_code = error_code;
  // What was received and never read still counts against the connection.
  if (!s->in.empty()) nghttp2_session_consume_connection(session, s->in.size());
  s->in.clear();
  if (s->cancel) c->cancels_.push_back(s->cancel);
  c->cv_.notify_all();
  return 0;
}

ssize_t H2Conn::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                         uint32_t* data_flags, nghttp2_data_source* source, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto* s = static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, s->out.size());
  if (n > 0) {
    std::memcpy(buf, s->out.data(), n);
    s->out.erase(0, n);
    c->cv_.notify_all();
  }
  if (s->out.empty()) {
    if (s->out_done) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// ---- streams ----

bool H2Conn::SubmitResponse(Stream& s, int status, const Header& h, bool body) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", fmt::format("{}", status));
  for (const auto* f : h.Sorted()) {
    if (!wire::ValidFieldName(f->name) || ConnectionSpecific(f->name)) continue;
    std::string name = Lower(f->name);
    for (const auto& v : f->values) {
      if (name == "te" && !EqualFold(v, "trailers")) continue;
      fields.emplace_back(name, SanitizeValue(v));
    }
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(NV(n, v));
  nghttp2_data_provider prd;
  prd.source.ptr = &s;
  prd.read_callback = &ReadData;
  s.submitted = true;
  return nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), body ? &prd : nullptr) ==
         0;
}

void H2Conn::SubmitPlain(Stream& s, int status, std::string_view text) {
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Content-Length", fmt::format("{}", text.size()));
  s.out = text;
  s.out_done = true;
  s.handler_done = true;
  (void)SubmitResponse(s, status, h, true);
}

void H2Conn::HeadDone(const std::shared_ptr<Stream>& s) {
  if (s->too_large) {
    SubmitPlain(*s, 431, "431 Request Header Fields Too Large");
    return;
  }
  Request& req = s->req;
  req.method = s->method;
  req.request_uri = s->path;
  req.proto_major = 2;
  req.proto_minor = 0;
  req.header = std::move(s->header);
  if (!s->cookies.empty()) {
    std::string joined;
    for (const auto& v : s->cookies) {
      if (!joined.empty()) joined += "; ";
      joined += v;
    }
    req.header.Set("Cookie", joined);
  }
  req.remote_addr = c_.remote_;
  auto url = s->path.empty() ? base::Result<URL>(std::unexpected(base::Error("no :path")))
                             : ParseRequestURI(s->path);
  if (!url) {
    SubmitPlain(*s, 400, "400 Bad Request");
    return;
  }
  req.url = std::move(*url);
  req.host = !s->authority.empty() ? s->authority : req.header.Get("Host");
  if (req.host.empty()) {
    SubmitPlain(*s, 400, "400 Bad Request: missing required Host header");
    return;
  }
  req.header.Del("Host");
  if (s->in_done) {
    req.content_length = 0;
  } else if (std::string cl = req.header.Get("Content-Length"); !cl.empty()) {
    // nghttp2 holds the DATA to this length.
    req.content_length = std::strtoll(cl.c_str(), nullptr, 10);
  } else {
    req.content_length = -1;
  }
  s->expect_continue = req.header.HasToken("Expect", "100-continue");
  req.header.Del("Expect");
  auto [rctx, rcancel] = base::WithCancel(c_.ctx_);
  req.ctx = rctx;
  s->cancel = rcancel;
  s->has_handler = true;
  to_start_.push_back(s);
}

void H2Conn::StartHandlers() {
  std::vector<std::shared_ptr<Stream>> start;
  start.swap(to_start_);
  for (auto& s : start) {
    ++handlers_;
    auto self = shared_from_this();
    auto st = threads_.Go(cfg_.thread_name, [self, s] { self->RunStream(s); });
    if (!st) {
      --handlers_;
      s->handler_done = true;
      srv_->Log(fmt::format("http2: cannot serve a stream of {}: {}", c_.remote_, st.error()));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      if (s->cancel) cancels_.push_back(s->cancel);
    }
  }
}

void H2Conn::RunStream(std::shared_ptr<Stream> s) {
  Request& req = s->req;  // the handler's alone from here on
  H2Response w(*this, s);
  req.body = std::make_shared<H2Body>(*this, s, w);
  try {
    if (cfg_.handler) {
      cfg_.handler(w, req);
    } else {
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
    }
  } catch (const std::exception& e) {
    srv_->Log(fmt::format("http: panic serving {}: {}", c_.remote_, e.what()));
    w.Abort();
  } catch (...) {
    srv_->Log(fmt::format("http: panic serving {}", c_.remote_));
    w.Abort();
  }
  w.Finish();
  {
    std::lock_guard lk(mu_);
    s->handler_done = true;
    if (!s->in.empty() && !s->closed) nghttp2_session_consume(session_, s->id, s->in.size());
    s->in.clear();
    --handlers_;
    UpdateBusy();
  }
  Pump();
  s->cancel();
  req.body.reset();
}

// ---- the handler's two sides ----

void H2Response::WriteHeader(int status) {
  if (wrote_header_) return;
  if (status < 100 || status > 999) status = 500;
  // Informational answers are not sent on their own here; 101 has no
  // meaning on HTTP/2.
  if (status < 200) return;
  wrote_header_ = true;
  status_ = status;
  snapshot_ = header_;
  if (std::string cl = snapshot_.Get("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end && *end == '\0' && v >= 0) {
      declared_ = v;
    } else {
      snapshot_.Del("Content-Length");
    }
  }
}

base::Result<size_t> H2Response::Write(const void* buf, size_t len) {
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
    if (pre_.size() <= kBufferBeforeCommit) return len;
    Commit(false);
    std::string pre = std::move(pre_);
    pre_.clear();
    if (auto st = Queue(pre, false); !st) return std::unexpected(st.error());
    return len;
  }
  if (auto st = Queue(data, false); !st) return std::unexpected(st.error());
  return len;
}

base::Status H2Response::Queue(std::string_view data, bool push) {
  {
    std::unique_lock lk(c_.mu_);
    auto& clock = c_.srv_->clock_;
    auto stall = c_.cfg_.write_stall_timeout;
    auto room = [&] { return s_->out.size() < kStreamBuffer || s_->closed || c_.dead_; };
    if (stall.count() > 0) {
      if (!clock.WaitFor(lk, c_.cv_, stall, room)) {
        // The client took nothing for the stall limit: the stream ends.
        s_->out.clear();
        nghttp2_submit_rst_stream(c_.session_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
        lk.unlock();
        c_.Pump();
        return std::unexpected(netio::ErrTimeout);
      }
    } else {
      c_.cv_.wait(lk, room);
    }
    if (s_->closed || c_.dead_) {
      return base::Failf("http2: stream closed (error code {})", s_->close_code);
    }
    // A large write goes in pieces, each once there is room for it.
    size_t take = std::min(data.size(), kStreamBuffer);
    s_->out.append(data.substr(0, take));
    data.remove_prefix(take);
    if (!push && data.empty() && s_->out.size() < 16384) return {};
    if (s_->submitted) nghttp2_session_resume_data(c_.session_, s_->id);
  }
  c_.Pump();
  if (!data.empty()) return Queue(data, push);
  return {};
}

base::Status H2Response::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    Commit(false);
    std::string pre = std::move(pre_);
    pre_.clear();
    return Queue(pre, true);
  }
  return Queue({}, true);
}

void H2Response::Abort() {
  if (aborted_) return;
  aborted_ = true;
  {
    std::lock_guard lk(c_.mu_);
    if (!s_->closed) {
      nghttp2_submit_rst_stream(c_.session_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  c_.Pump();
}

void H2Response::Finish() {
  if (aborted_) return;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    Commit(true);
    std::string pre = std::move(pre_);
    pre_.clear();
    std::lock_guard lk(c_.mu_);
    s_->out.append(pre);
  }
  bool short_body =
      declared_ >= 0 && written_ < declared_ && BodyAllowedForStatus(status_) && !head_method_;
  {
    std::lock_guard lk(c_.mu_);
    if (short_body) {
      // The client waits for bytes that will never come: it gets an error.
      if (!s_->closed) {
        nghttp2_submit_rst_stream(c_.session_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
      }
    } else {
      s_->out_done = true;
      if (!s_->closed && s_->submitted) nghttp2_session_resume_data(c_.session_, s_->id);
    }
  }
  c_.Pump();
}

void H2Response::Commit(bool final) {
  committed_ = true;
  bool body_allowed = BodyAllowedForStatus(status_);
  if (declared_ < 0 && final && body_allowed && !(head_method_ && written_ == 0)) {
    snapshot_.Set("Content-Length", fmt::format("{}", written_));
  }
  if (!snapshot_.Has("Content-Type") && body_allowed && !pre_.empty()) {
    snapshot_.Set("Content-Type", SniffContentType(pre_));
  }
  if (!snapshot_.Has("Date")) snapshot_.Set("Date", HTTPDate(c_.srv_->clock_.WallNow()));
  if (!body_allowed) snapshot_.Del("Content-Length");
  bool body = body_allowed && !head_method_;
  std::lock_guard lk(c_.mu_);
  if (s_->closed || c_.dead_) return;
  (void)c_.SubmitResponse(*s_, status_, snapshot_, body);
}

base::Result<size_t> H2Body::Read(void* buf, size_t len) {
  if (closed_) return std::unexpected(ErrBodyReadAfterClose);
  if (len == 0) return 0;
  const int64_t max = c_.cfg_.max_body_bytes;
  size_t n = 0;
  {
    std::unique_lock lk(c_.mu_);
    H2Conn::Stream& s = *s_;
    if (s.expect_continue) {
      s.expect_continue = false;
      if (!w_.committed() && !s.closed && !c_.dead_) {
        std::string status = ":status";
        std::string code = "100";
        nghttp2_nv nv = NV(status, code);
        nghttp2_submit_headers(c_.session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
        lk.unlock();
        c_.Pump();
        lk.lock();
      }
    }
    c_.cv_.wait(lk, [&] { return !s.in.empty() || s.in_done || s.closed || c_.dead_; });
    if (s.in.empty()) {
      if (s.in_done) return 0;
      return base::Failf("http2: stream closed before the body ended (error code {})",
                         s.close_code);
    }
    n = std::min(len, s.in.size());
    std::memcpy(buf, s.in.data(), n);
    s.in.erase(0, n);
    s.body_read += static_cast<int64_t>(n);
    if (!s.closed) nghttp2_session_consume(c_.session_, s.id, n);
    if (max >= 0 && s.body_read > max) {
      // The rest is given back unread once the answer is out.
      lk.unlock();
      c_.Pump();
      return std::unexpected(ErrBodyTooLarge);
    }
  }
  c_.Pump();
  return n;
}

}  // namespace http
