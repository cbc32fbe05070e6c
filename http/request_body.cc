// A request's body as the handler reads it: straight off the connection,
// with the 100-continue answer sent on the first read and the background
// read started at the body's end.
#include "http/internal/request_body.h"

namespace http {

base::Result<size_t> ServerBody::Read(void* buf, size_t len) {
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
    // The body never ended (too large, cut, timed out): the connection
    // cannot carry another request.
    w_.set_close_after();
    return n;
  }
  if (*n == 0) {
    eof_ = true;
    c_.StartBackgroundRead(on_gone_);
  }
  return n;
}

}  // namespace http
