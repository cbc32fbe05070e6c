// An HTTP/1.1 exchange written and read straight on a connection that goes
// on to carry other bytes once the answer head is in: the daemons' stream
// routes answer one head and then relay raw bytes on the same connection.
//
// AnswerReader reads one answer head through a buffer; the bytes it read
// past the head (the start of the stream, or of the answer's body) stay in
// it for ReadBody or TakeBuffered. One thread uses a reader at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/header.h"
#include "netio/conn.h"

namespace http {

namespace wire {
class Reader;
}

struct AnswerHead {
  int status = 0;
  std::string reason;
  Header header;

  // "200 OK": the code and the standard reason phrase when known, else the
  // one the answer gave.
  std::string Status() const;
};

class AnswerReader {
 public:
  // conn must outlive the reader. A head above max_head_bytes fails.
  explicit AnswerReader(netio::Conn* conn, uint32_t max_head_bytes = 64 << 10);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  base::Result<AnswerHead> ReadHead();
  // At most limit bytes of the answer's body (fewer at its end).
  base::Result<std::string> ReadBody(size_t limit);
  // The bytes read off the connection past the head and not yet taken.
  std::string TakeBuffered();

 private:
  std::unique_ptr<wire::Reader> reader_;
  uint32_t max_head_bytes_;
};

// The bytes of one request: the request line with target, a Host header,
// the fields in order, a Content-Length of the body, then the body.
std::string RawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       std::string_view body);

}  // namespace http
