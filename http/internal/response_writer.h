// Private to http: the server's ResponseWriter (response_writer.cc), which
// frames a handler's answer: the head with its derived fields, a short body
// with a Content-Length, a long or flushed one chunked, keep-alive or close.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/internal/server_conn.h"
#include "http/server.h"

namespace http {

// Shared with the HTTP/2 writer (h2_conn.cc).
std::string HTTPDate(base::WallTime now);
bool BodyAllowedForStatus(int status);
// A field value with CR, LF and NUL turned into spaces.
std::string SanitizeValue(std::string_view v);

// The writer a handler answers through.
class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(Server::Conn& c, Request& req, Server* srv) : c_(c), req_(req), srv_(srv) {
    head_method_ = req.method == "HEAD";
  }

  using ResponseWriter::Write;
  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override;
  base::Result<size_t> Write(const void* buf, size_t len) override;
  base::Status Flush() override;
  base::Result<Hijacked> Hijack() override;

  void Abort() override {
    aborted_ = true;
    close_after_ = true;
  }

  // After the handler: sends what is left and ends the body.
  void Finish();

  bool close_after() const { return close_after_ || aborted_; }
  bool hijacked() const { return hijacked_; }
  bool committed() const { return committed_; }
  bool aborted() const { return aborted_; }
  void set_close_after() { close_after_ = true; }

 private:
  base::Status WriteBody(std::string_view data);

  // Writes the head. final: the handler has returned, so the length of a
  // body still held in pre_ is known.
  void Commit(bool final);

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

}  // namespace http
