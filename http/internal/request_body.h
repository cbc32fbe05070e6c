// Private to http: a request's body as the server hands it to the handler
// (request_body.cc), read straight off the connection, with the 100-continue
// answer sent on the first read.
#pragma once

#include "base/context.h"
#include "http/body.h"
#include "http/internal/response_writer.h"
#include "http/internal/server_conn.h"

namespace http {

// A request body, read straight off the connection by the handler.
class ServerBody : public Body {
 public:
  ServerBody(Server::Conn& c, ServerResponse& w, bool expect_continue, base::CancelFunc on_gone)
      : c_(c), w_(w), expect_continue_(expect_continue), on_gone_(std::move(on_gone)) {}

  base::Result<size_t> Read(void* buf, size_t len) override;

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

}  // namespace http
