// The HTTP/1.1 wire on Beast's synchronous parser and serializer. This is
// the one translation unit of the server and client that includes Beast's
// HTTP headers.
#include "http/internal/wire.h"

#include <utility>  // before Asio: GCC 12 in C++23 mode

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <limits>
#include <variant>

#include "http/body.h"
#include "http/client.h"
#include "http/internal/conn_stream.h"
#include "netio/conn.h"

namespace http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::error_code;

namespace {
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();
beast::string_view BV(std::string_view s) { return {s.data(), s.size()}; }
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }
}  // namespace

struct Reader::Impl {
  explicit Impl(netio::Conn* c) : stream(c) {}

  internal::ConnStream stream;
  beast::flat_buffer buf;
  std::variant<std::monostate, bhttp::request_parser<bhttp::buffer_body>,
               bhttp::response_parser<bhttp::buffer_body>>
      parser;
  bool body_done = true;
  // A body read failed: the message never ended, so the connection cannot
  // carry another (its next bytes are the body's, not a head). Later reads
  // fail with it and BodyDone stays false.
  base::Error failed;
  // Body bytes the current message may still deliver (Beast checks its own
  // limit against a Content-Length only at the head, so the cap is kept here).
  std::optional<uint64_t> cap;

  base::Error Map(const error_code& ec, bool in_body) {
    if (ec == internal::ConnFailed() && stream.err()) return stream.err();
    if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) {
      return in_body ? netio::ErrUnexpectedEOF : ErrEOF;
    }
    if (ec == bhttp::error::partial_message) return netio::ErrUnexpectedEOF;
    if (ec == bhttp::error::header_limit) return ErrHeaderTooLarge;
    if (ec == bhttp::error::body_limit) return ErrBodyTooLarge;
    return base::Wrap(ErrMalformed, ec.message());
  }

  // Copies the parsed head into h; fails when it has more fields than
  // the limit.
  template <class Parser>
  base::Status FillHead(Parser& p, Head& h, const Limits& limits) {
    auto& msg = p.get();
    size_t fields = 0;
    for (auto it = msg.begin(); it != msg.end(); ++it) {
      if (++fields > limits.header_fields) return std::unexpected(ErrHeaderTooLarge);
    }
    h.version = msg.version();
    for (const auto& f : msg) h.header.Add(SV(f.name_string()), SV(f.value()));
    h.keep_alive = p.keep_alive();
    h.chunked = p.chunked();
    if (auto cl = p.content_length()) h.content_length = *cl;
    h.upgrade = p.upgrade();
    return {};
  }
};

Reader::Reader(netio::Conn* conn) : impl_(std::make_unique<Impl>(conn)) {}
Reader::~Reader() = default;

base::Result<Head> Reader::ReadRequestHead(const Limits& limits) {
  impl_->failed = {};
  auto& p = impl_->parser.emplace<bhttp::request_parser<bhttp::buffer_body>>();
  p.header_limit(limits.header_bytes);
  // The body cap applies to the bytes as they are read, so that a handler
  // learns of it (and can answer 413) rather than the head failing. (Beast
  // 1.74 compares a length with an empty limit as over it, so "no limit" is
  // the largest value.)
  p.body_limit(kNoBodyLimit);
  error_code ec;
  bhttp::read_header(impl_->stream, impl_->buf, p, ec);
  impl_->cap = limits.body_bytes;
  if (ec) {
    // A connection that closes before a single byte is a clean end.
    if ((ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) &&
        impl_->buf.size() == 0) {
      return std::unexpected(ErrEOF);
    }
    return std::unexpected(impl_->Map(ec, false));
  }
  Head h;
  auto& msg = p.get();
  h.method = std::string(msg.method_string());
  h.target = std::string(msg.target());
  if (auto st = impl_->FillHead(p, h, limits); !st) return std::unexpected(st.error());
  h.has_body = !p.is_done();
  impl_->body_done = p.is_done();
  return h;
}

base::Result<Head> Reader::ReadResponseHead(const Limits& limits, bool skip_body) {
  for (int informational = 0;; ++informational) {
    if (informational > kMaxInformational) return std::unexpected(ErrTooManyInformational);
    impl_->failed = {};
    auto& p = impl_->parser.emplace<bhttp::response_parser<bhttp::buffer_body>>();
    p.header_limit(limits.header_bytes);
    p.body_limit(kNoBodyLimit);
    if (skip_body) p.skip(true);
    error_code ec;
    bhttp::read_header(impl_->stream, impl_->buf, p, ec);
    impl_->cap = limits.body_bytes;
    if (ec) {
      if ((ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) &&
          impl_->buf.size() == 0) {
        return std::unexpected(ErrEOF);
      }
      return std::unexpected(impl_->Map(ec, false));
    }
    auto& msg = p.get();
    int status = static_cast<int>(msg.result_int());
    if (status >= 100 && status < 200 && status != 101) continue;  // informational
    Head h;
    h.status = status;
    h.reason = std::string(msg.reason());
    if (auto st = impl_->FillHead(p, h, limits); !st) return std::unexpected(st.error());
    h.has_body = status != 101 && !p.is_done();
    impl_->body_done = status == 101 || p.is_done();
    return h;
  }
}

base::Result<size_t> Reader::ReadBody(void* out, size_t len) {
  if (impl_->failed) return std::unexpected(impl_->failed);
  if (impl_->body_done || len == 0) return 0;
  if (!impl_->cap) return ReadBodyRaw(out, len);
  if (*impl_->cap == 0) {
    // At the cap: one more byte means the body is too large.
    char probe;
    auto n = ReadBodyRaw(&probe, 1);
    if (!n) return n;
    if (*n == 0) return 0;
    impl_->failed = ErrBodyTooLarge;
    return std::unexpected(ErrBodyTooLarge);
  }
  auto n = ReadBodyRaw(out, std::min<uint64_t>(len, *impl_->cap));
  if (n) *impl_->cap -= *n;
  return n;
}

base::Result<size_t> Reader::ReadBodyRaw(void* out, size_t len) {
  return std::visit(
      [&](auto& p) -> base::Result<size_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return 0;
        } else {
          for (;;) {
            if (p.is_done()) {
              impl_->body_done = true;
              return 0;
            }
            p.get().body().data = out;
            p.get().body().size = len;
            error_code ec;
            bhttp::read_some(impl_->stream, impl_->buf, p, ec);
            size_t got = len - p.get().body().size;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
              if (got > 0) {
                // Hand out what arrived; the error comes back on the next read.
                return got;
              }
              impl_->failed = impl_->Map(ec, true);
              return std::unexpected(impl_->failed);
            }
            if (p.is_done()) impl_->body_done = true;
            if (got > 0) return got;
          }
        }
      },
      impl_->parser);
}

bool Reader::BodyDone() const { return impl_->body_done; }

base::Status Reader::Fill() {
  if (impl_->buf.size() > 0) return {};
  auto mb = impl_->buf.prepare(4096);
  error_code ec;
  size_t n = impl_->stream.read_some(mb, ec);
  if (ec) {
    if (ec == boost::asio::error::eof) return std::unexpected(ErrEOF);
    return std::unexpected(impl_->Map(ec, false));
  }
  impl_->buf.commit(n);
  return {};
}

size_t Reader::Buffered() const { return impl_->buf.size(); }

std::string Reader::TakeBuffered() {
  auto d = impl_->buf.data();
  std::string out(static_cast<const char*>(d.data()), d.size());
  impl_->buf.consume(d.size());
  return out;
}

void Reader::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  auto mb = impl_->buf.prepare(bytes.size());
  std::memcpy(mb.data(), bytes.data(), bytes.size());
  impl_->buf.commit(bytes.size());
}

namespace {

// Collects the bytes a serializer produces for a head.
template <class Message>
std::string Serialize(Message& msg) {
  bhttp::serializer<Message::is_request::value, bhttp::empty_body> sr{msg};
  sr.split(true);
  std::string out;
  error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) break;
  }
  return out;
}

}  // namespace

std::string ResponseHead(int version, int status, std::string_view reason,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  bhttp::response<bhttp::empty_body> msg;
  msg.version(version);
  msg.result(static_cast<unsigned>(status));
  msg.reason(BV(reason));
  for (const auto& [k, v] : fields) msg.insert(BV(k), BV(v));
  return Serialize(msg);
}

std::string RequestHead(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  bhttp::request<bhttp::empty_body> msg;
  msg.version(11);
  msg.method_string(BV(method));
  msg.target(BV(target));
  for (const auto& [k, v] : fields) msg.insert(BV(k), BV(v));
  return Serialize(msg);
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

bool ValidFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

base::Status Writer::Write(std::string_view data) {
  if (err_) return std::unexpected(err_);
  if (buf_.size() + data.size() <= size_) {
    buf_.append(data);
    return {};
  }
  if (auto st = Flush(); !st) return st;
  if (data.size() >= size_) {
    auto n = WriteConn(data);
    if (!n) {
      err_ = n.error();
      return std::unexpected(err_);
    }
    return {};
  }
  buf_.append(data);
  return {};
}

base::Status Writer::Flush() {
  if (err_) return std::unexpected(err_);
  if (buf_.empty()) return {};
  auto n = WriteConn(buf_);
  buf_.clear();
  if (!n) {
    err_ = n.error();
    return std::unexpected(err_);
  }
  return {};
}

base::Result<size_t> Writer::WriteConn(std::string_view data) {
  if (before_write_) before_write_();
  auto n = conn_->Write(data.data(), data.size());
  if (after_write_) after_write_();
  return n;
}

base::Status WriteChunk(Writer& w, std::string_view data) {
  if (data.empty()) return {};
  if (auto st = w.Write(fmt::format("{:x}\r\n", data.size())); !st) return st;
  if (auto st = w.Write(data); !st) return st;
  return w.Write("\r\n");
}

base::Status WriteLastChunk(Writer& w) { return w.Write("0\r\n\r\n"); }

}  // namespace http::wire
