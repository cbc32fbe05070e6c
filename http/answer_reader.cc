// AnswerReader and RawRequest over the wire reader and head writer.
#include "http/answer_reader.h"

#include <fmt/format.h>

#include "http/internal/wire.h"
#include "http/message.h"

namespace http {

// Reads one answer head, then as much of the body as asked for, and builds the bytes of one
// request. ReadHead comes first: it fills the buffered wire reader that ReadBody and TakeBuffered
// draw on, so a caller that goes on to read the connection directly has to take the buffered bytes
// before that.
std::string AnswerHead::Status() const {
  std::string_view text = StatusText(status);
  return fmt::format("{} {}", status, text.empty() ? std::string_view(reason) : text);
}

AnswerReader::AnswerReader(netio::Conn* conn, uint32_t max_head_bytes)
    : reader_(std::make_unique<wire::Reader>(conn)), max_head_bytes_(max_head_bytes) {}

AnswerReader::~AnswerReader() = default;

base::Result<AnswerHead> AnswerReader::ReadHead() {
  wire::Limits limits;
  limits.header_bytes = max_head_bytes_;
  auto head = reader_->ReadResponseHead(limits, false);
  if (!head) return base::Fail(head.error());
  AnswerHead out;
  out.status = head->status;
  out.reason = head->reason;
  out.header = std::move(head->header);
  return out;
}

base::Result<std::string> AnswerReader::ReadBody(size_t limit) {
  std::string out;
  char buf[4096];
  // With a limit of 5000 the first read asks for 4096 bytes at most, and later ones for what is
  // left, so the result never passes the limit. A read error drops what was gathered.
  while (out.size() < limit) {
    auto n = reader_->ReadBody(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string AnswerReader::TakeBuffered() { return reader_->TakeBuffered(); }

std::string RawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       std::string_view body) {
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("Host", std::string(host));
  for (const auto& f : fields) all.push_back(f);
  all.emplace_back("Content-Length", std::to_string(body.size()));
  std::string out = wire::RequestHead(method, target, all);
  out.append(body);
  return out;
}

}  // namespace http
