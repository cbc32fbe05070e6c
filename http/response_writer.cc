// The server's answer writer: the head with the fields it derives (Date,
// Content-Type by sniffing, Content-Length or chunked framing, Connection),
// a short body gathered and sent with its length, a longer or flushed one
// chunked, and whether the connection stays open after it.
#include "http/internal/response_writer.h"

#include <ctime>
#include <exception>

#include "http/internal/sniff.h"
#include "http/internal/wire.h"

namespace http {
namespace {

// Body bytes gathered before the head is sent, so that a short answer goes
// out with a Content-Length and in one write.
constexpr size_t kBufferBeforeChunking = 2048;

}  // namespace

// Uses UTC and its own English names, so neither the time zone nor the locale changes the result.
// Time zero has tm_wday 4 and tm_year 70 and gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HTTPDate(base::WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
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

// A line break inside a value would end the header line and start another. Each such byte becomes
// one space, so "a\r\nb" goes out as "a", two spaces, "b".
std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Only the first call counts. Nothing is sent yet: the headers are copied into snapshot_, so what
// the handler changes in header_ afterwards does not reach the client.
void ServerResponse::WriteHeader(int status) {
  if (wrote_header_ || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  status_ = status;
  snapshot_ = header_;
  if (std::string cl = snapshot_.Get("Content-Length"); !cl.empty()) {
    try {
      size_t pos = 0;
      long long v = std::stoll(cl, &pos);
      // pos must reach the end of the text: "12abc" parses as 12 but stops at 2 of 5 characters,
      // so the field is dropped and the length counts as undeclared.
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

base::Result<size_t> ServerResponse::Write(const void* buf, size_t len) {
  if (hijacked_) return std::unexpected(ErrHijacked);
  if (!wrote_header_) WriteHeader(200);
  if (len == 0) return 0;
  if (!BodyAllowedForStatus(status_)) return std::unexpected(ErrBodyNotAllowed);
  // A write that would pass the declared length is refused whole, before written_ moves: with 10
  // declared and 8 written, a write of 3 sends nothing.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(len) > declared_) {
    return std::unexpected(ErrContentLength);
  }
  written_ += static_cast<int64_t>(len);
  // For HEAD the bytes are counted but not sent, so that Commit can still state the length a GET
  // would have had.
  if (head_method_) return len;
  std::string_view data(static_cast<const char*>(buf), len);
  if (!committed_) {
    pre_.append(data);
    // Writes of 1500 and 500 bytes stay gathered; 100 more make 2100, over the 2048 limit, and the
    // head goes out without waiting for the end.
    if (pre_.size() <= kBufferBeforeChunking) return len;
    // Commit must run while pre_ still holds the bytes, since it sniffs the content type from
    // them.
    Commit(false);
    std::string pre = std::move(pre_);
    pre_.clear();
    if (auto st = WriteBody(pre); !st) return std::unexpected(st.error());
    return len;
  }
  if (auto st = WriteBody(data); !st) return std::unexpected(st.error());
  return len;
}

base::Status ServerResponse::Flush() {
  if (hijacked_) return std::unexpected(ErrHijacked);
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    // The final length is not known here, so without a declared one an HTTP/1.1 body becomes
    // chunked from this point on.
    Commit(false);
    std::string pre = std::move(pre_);
    pre_.clear();
    if (auto st = WriteBody(pre); !st) return st;
  }
  return c_.writer_.Flush();
}

base::Result<Hijacked> ServerResponse::Hijack() {
  if (hijacked_) return std::unexpected(ErrHijacked);
  // An answer already begun is sent before the connection is handed over; with no header written,
  // nothing goes out and the new owner writes the head itself.
  if (wrote_header_) {
    if (auto st = Flush(); !st) return std::unexpected(st.error());
  }
  if (auto st = c_.writer_.Flush(); !st) return std::unexpected(st.error());
  // The background read uses the same connection, so it must stop before the buffered bytes are
  // taken and the new owner starts reading.
  c_.AbortBackgroundRead();
  hijacked_ = true;
  c_.hijacked_ = true;
  c_.deadlines_.Set(netio::kNoDeadline);
  Hijacked h{c_.raw_, c_.reader_.TakeBuffered()};
  srv_->SetState(&c_, Server::State::kHijacked);
  return h;
}

void ServerResponse::Finish() {
  if (hijacked_ || aborted_) return;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    // The whole body is in pre_ at this point, so its exact length can be sent instead of chunks.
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
  // Results of the writes above are dropped; a failure among them shows up here and keeps the
  // connection from being used again.
  if (c_.writer_.err()) close_after_ = true;
}

base::Status ServerResponse::WriteBody(std::string_view data) {
  if (data.empty() || head_method_ || !BodyAllowedForStatus(status_)) return {};
  if (chunked_) return wire::WriteChunk(c_.writer_, data);
  return c_.writer_.Write(data);
}

void ServerResponse::Commit(bool final) {
  committed_ = true;
  bool body_allowed = BodyAllowedForStatus(status_);
  std::string content_type, connection, transfer_encoding, date, content_length;

  bool has_cl = declared_ >= 0;
  // A HEAD answer for which the handler wrote nothing gets no length, because a 0 might differ
  // from what a GET would return.
  if (!has_cl && final && body_allowed && !(head_method_ && written_ == 0)) {
    content_length = fmt::format("{}", written_);
    has_cl = true;
  }
  if (!snapshot_.Has("Content-Type") && body_allowed && !pre_.empty() &&
      !snapshot_.Has("Transfer-Encoding")) {
    content_type = SniffContentType(pre_);
  }
  if (!snapshot_.Has("Date")) date = HTTPDate(srv_->clock_.WallNow());

  bool http11 = req_.proto_major == 1 && req_.proto_minor >= 1;
  if (!has_cl && body_allowed && !head_method_) {
    if (http11) {
      chunked_ = true;
      transfer_encoding = "chunked";
      // The handler's own field is removed so that Transfer-Encoding goes out once, with the value
      // that matches the framing.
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
    // An HTTP/1.0 connection stays open only if the client asked for it and the answer has a
    // length; otherwise closing marks the end of the body.
    keep_alive_10 = !close_after_ && has_cl && req_.header.HasToken("Connection", "keep-alive");
    if (!keep_alive_10) close_after_ = true;
  }
  // A handler that already set close keeps its own field; any other Connection value is replaced.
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
  // A status without a known phrase gets a made-up one, such as "status code 799".
  if (reason.empty()) {
    other = fmt::format("status code {}", status_);
    reason = other;
  }
  (void)c_.writer_.Write(wire::ResponseHead(http11 ? 11 : 10, status_, reason, fields));
}

}  // namespace http
