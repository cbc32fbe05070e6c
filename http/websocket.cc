// The websocket client on Beast's websocket stream over our connection
// adapter; Beast stays inside this file.
//
// Beast's stream keeps one set of state for both directions and is not safe
// for a read on one thread beside a write on another, so only the reader
// (and the opening handshake, and a Close with nobody reading) drives it.
// Messages, pings and a Close beside a read are framed here and written
// straight to the connection under the write lock.
#include "http/websocket.h"

#include <utility>  // before Asio: GCC 12 in C++23 mode

#include <openssl/rand.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>

#include "base/text.h"
#include "http/internal/conn_stream.h"
#include "http/internal/deadline.h"
#include "netio/kernel.h"

namespace http {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using internal::error_code;

namespace {
beast::string_view BV(std::string_view s) { return {s.data(), s.size()}; }
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// Frame opcodes a client sends.
constexpr unsigned kOpText = 0x1;
constexpr unsigned kOpBinary = 0x2;
constexpr unsigned kOpClose = 0x8;
constexpr unsigned kOpPing = 0x9;

// Bytes read into a message at a time. The message's buffer grows as its
// bytes arrive, never at once by what a frame header announces.
constexpr size_t kReadPiece = 64 << 10;

// Text from the far side (a close reason) as it goes into an error text:
// control bytes, line breaks and bytes that are not UTF-8 spelled out as
// %q spells them, without the quotes, so a plain reason reads unchanged.
std::string FarText(std::string_view s) {
  std::string q = base::Quote(s);
  return q.substr(1, q.size() - 2);
}

// One final frame as a client sends it: masked, with the shortest length
// form. Fails when no random bytes for the mask could be had: a mask that
// is not random is not sent.
base::Result<std::string> ClientFrame(const MaskSource& random, unsigned opcode,
                                      std::string_view payload) {
  unsigned char mask[4];
  bool got = random ? random(std::span<unsigned char>(mask, sizeof mask))
                    : RAND_bytes(mask, sizeof mask) == 1;
  if (!got) return base::Failf("websocket: no random bytes for the frame mask");
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  f.append(reinterpret_cast<const char*>(mask), sizeof mask);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}
}  // namespace

struct WebSocket::Impl {
  explicit Impl(netio::Conn* c) : stream(internal::ConnStream(c)) {
    stream.next_layer().set_write_mutex(&write_mu);
  }

  // Used by the reader only once the handshake is done (see the top).
  ws::stream<internal::ConnStream> stream;
  // Serialises writes: held by a writer for a whole frame, and by the
  // adapter for each write (so the reader's automatic pongs and close answer
  // wait for a frame in progress to end).
  std::recursive_mutex write_mu;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool reading = false;
  bool closed = false;
  // The reader met the peer's close frame or failed; a close frame has gone
  // or is going out, and no message may follow it. Set before the reader
  // takes write_mu for that close frame.
  bool peer_closed = false;
  uint64_t pongs = 0;
  base::Duration close_wait = base::seconds(1);
  MaskSource random;  // set at Dial, then only read
  base::Clock* clock = &base::SystemClock();

  base::Error Map(const error_code& ec) {
    if (ec == internal::ConnFailed() && stream.next_layer().err()) return stream.next_layer().err();
    if (ec == ws::error::closed) {
      auto r = stream.reason();
      CloseFrame f{static_cast<int>(r.code), std::string(r.reason.c_str())};
      return base::WithPayload(fmt::format("websocket: close {}{}{}", f.code,
                                           f.reason.empty() ? "" : ": ", FarText(f.reason)),
                               f);
    }
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) return ErrReadLimit;
    if (ec == boost::asio::error::eof) return ErrWebSocketEOF;
    return base::Error(fmt::format("websocket: {}", ec.message()));
  }

  // One message off the stream (the caller holds the read turn). A frame
  // that would take the message past the read limit fails from its header.
  base::Result<Message> ReadOne() {
    beast::flat_buffer buf;
    error_code ec;
    do {
      stream.read_some(buf, kReadPiece, ec);
      if (ec) return std::unexpected(Map(ec));
    } while (!stream.is_message_done());
    auto d = buf.data();
    return Message{stream.got_text() ? MessageType::kText : MessageType::kBinary,
                   std::string(static_cast<const char*>(d.data()), d.size())};
  }
};

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx,
                                                         std::string_view url_text,
                                                         WebSocketConfig cfg) {
  auto url = ParseURL(url_text);
  if (!url) return std::unexpected(url.error());
  bool secure = url->scheme == "wss" || url->scheme == "https";
  if (!secure && url->scheme != "ws" && url->scheme != "http") {
    return base::Failf("websocket: unsupported scheme {}", base::Quote(url->scheme));
  }
  std::string port = url->Port();
  if (port.empty()) port = secure ? "443" : "80";
  std::string addr = JoinHostPort(url->Hostname(), port);

  base::Clock& clock = cfg.clock ? *cfg.clock : base::SystemClock();
  auto [hctx, cancel] = base::WithTimeout(ctx, cfg.handshake_timeout, clock);
  auto finish = [cancel = cancel](auto r) {
    cancel();
    return r;
  };
  base::Result<std::shared_ptr<netio::Conn>> dialled =
      cfg.dial ? cfg.dial(hctx, "tcp", addr) : netio::Dial(hctx, "tcp", addr);
  if (!dialled)
    return finish(base::Result<std::unique_ptr<WebSocket>>(std::unexpected(dialled.error())));
  std::shared_ptr<netio::Conn> conn = *dialled;
  if (secure) {
    netio::TLSClientConfig tc = cfg.tls;
    if (tc.server_name.empty()) tc.server_name = url->Hostname();
    if (tc.alpn.empty()) tc.alpn = {"http/1.1"};
    auto t = netio::TLSClient(hctx, conn, tc);
    if (!t) return finish(base::Result<std::unique_ptr<WebSocket>>(std::unexpected(t.error())));
    conn = *t;
  }

  std::unique_ptr<WebSocket> w(new WebSocket());
  w->conn_ = conn;
  w->impl_ = std::make_unique<Impl>(conn.get());
  w->impl_->close_wait = cfg.close_wait;
  w->impl_->random = cfg.random;
  w->impl_->clock = &clock;
  auto& s = w->impl_->stream;
  s.read_message_max(cfg.read_limit > 0 ? cfg.read_limit : kDefaultWebSocketReadLimit);
  Header extra = cfg.header;
  std::string origin = cfg.origin;
  s.set_option(ws::stream_base::decorator([extra, origin](ws::request_type& req) {
    for (const auto& f : extra.Fields()) {
      req.erase(BV(f.name));
      for (const auto& v : f.values) req.insert(BV(f.name), BV(v));
    }
    if (!origin.empty()) req.set(beast::http::field::origin, BV(origin));
  }));
  Impl* impl = w->impl_.get();
  s.control_callback([impl](ws::frame_type kind, beast::string_view) {
    std::lock_guard lk(impl->mu);
    if (kind == ws::frame_type::close) {
      impl->peer_closed = true;
      return;
    }
    if (kind != ws::frame_type::pong) return;
    ++impl->pongs;
    impl->cv.notify_all();
  });

  // The handshake ends with the context: the connection is cut.
  auto guard = netio::CloseWhenDone(hctx, conn);
  ws::response_type res;
  error_code ec;
  std::string target = url->RequestURI();
  s.handshake(res, BV(url->host), BV(target), ec);
  guard.Reset();
  if (ec) {
    base::Error e;
    if (hctx.Done()) {
      e = hctx.Err();
    } else if (ec == ws::error::upgrade_declined) {
      // Beast keeps the refusing answer to itself; its status is not known here.
      e = ErrBadHandshake;
    } else {
      e = impl->Map(ec);
    }
    (void)conn->Close();
    return finish(base::Result<std::unique_ptr<WebSocket>>(std::unexpected(e)));
  }
  for (const auto& f : res) w->response_header_.Add(SV(f.name_string()), SV(f.value()));
  cancel();
  return w;
}

WebSocket::~WebSocket() {
  if (conn_) (void)conn_->Close();
}

base::Result<Message> WebSocket::ReadMessage() {
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->closed) return std::unexpected(ErrWebSocketClosed);
    impl_->cv.wait(lk, [&] { return !impl_->reading; });
    impl_->reading = true;
  }
  auto m = impl_->ReadOne();
  {
    std::lock_guard lk(impl_->mu);
    if (!m) impl_->peer_closed = true;
    impl_->reading = false;
    impl_->cv.notify_all();
  }
  return m;
}

base::Status WebSocket::WriteMessage(MessageType type, std::string_view data) {
  auto frame = ClientFrame(impl_->random, type == MessageType::kText ? kOpText : kOpBinary, data);
  if (!frame) return std::unexpected(frame.error());
  std::lock_guard wl(impl_->write_mu);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed || impl_->peer_closed) return std::unexpected(ErrWebSocketClosed);
  }
  if (auto n = conn_->Write(*frame); !n) return std::unexpected(n.error());
  return {};
}

base::Status WebSocket::Ping(std::string_view payload, base::Duration wait) {
  uint64_t before;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return std::unexpected(ErrWebSocketClosed);
    before = impl_->pongs;
  }
  {
    auto frame = ClientFrame(impl_->random, kOpPing, payload.substr(0, 125));
    if (!frame) return std::unexpected(frame.error());
    std::lock_guard wl(impl_->write_mu);
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->peer_closed) return std::unexpected(ErrWebSocketClosed);
    }
    if (auto n = conn_->Write(*frame); !n) return std::unexpected(n.error());
  }
  // The pong is seen by the read running on another thread.
  std::unique_lock lk(impl_->mu);
  if (!impl_->clock->WaitFor(lk, impl_->cv, wait,
                             [&] { return impl_->pongs > before || impl_->closed; })) {
    return std::unexpected(ErrPongTimeout);
  }
  if (impl_->pongs > before) return {};
  return std::unexpected(ErrWebSocketClosed);
}

void WebSocket::SetReadLimit(size_t n) {
  impl_->stream.read_message_max(n > 0 ? n : kDefaultWebSocketReadLimit);
}

base::Status WebSocket::SetReadDeadline(base::SteadyTime t) { return conn_->SetReadDeadline(t); }

base::Status WebSocket::Close(int code, std::string_view reason) {
  bool reader_active;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    reader_active = impl_->reading;
    impl_->cv.notify_all();
  }
  std::string why(reason.substr(0, 123));
  base::Status result;
  if (!reader_active) {
    // Nobody reads: the stream's own close sends ours and reads to the
    // peer's.
    std::lock_guard wl(impl_->write_mu);
    internal::ClockDeadlines deadline(*impl_->clock, conn_.get());
    deadline.SetRead(impl_->clock->Now() + impl_->close_wait);
    error_code ec;
    ws::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason = why;
    impl_->stream.close(cr, ec);
    if (ec && ec != ws::error::closed && ec != boost::asio::error::eof &&
        !impl_->stream.next_layer().err()) {
      result = std::unexpected(impl_->Map(ec));
    }
  } else {
    // A read runs on another thread: write the close frame here (masked, as
    // a client's must be) and let that read see the peer's answer.
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xff));
    payload.push_back(static_cast<char>(code & 0xff));
    payload += why;
    if (auto frame = ClientFrame(impl_->random, kOpClose, payload); !frame) {
      result = std::unexpected(frame.error());
    } else {
      std::lock_guard wl(impl_->write_mu);
      if (auto n = conn_->Write(*frame); !n) result = std::unexpected(n.error());
    }
    std::unique_lock lk(impl_->mu);
    impl_->clock->WaitFor(lk, impl_->cv, impl_->close_wait, [&] { return !impl_->reading; });
  }
  (void)conn_->Close();
  return result;
}

}  // namespace http
