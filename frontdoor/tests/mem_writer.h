// An answer writer that keeps what it was given in memory, for tests that
// drive a keep without a server.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "http/message.h"
#include "http/server.h"

namespace frontdoor::test {

struct MemWriter : http::ResponseWriter {
  http::Header header;
  int status = 0;
  std::string body;
  bool aborted = false;

  http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    if (status == 0) status = 200;
    body.append(static_cast<const char*>(buf), len);
    return len;
  }
  base::Status Flush() override { return base::Ok(); }
  base::Result<http::Hijacked> Hijack() override { return base::Fail(http::ErrHijacked); }
  void Abort() override { aborted = true; }
};

inline http::Header Fields(std::initializer_list<std::pair<std::string, std::string>> kv) {
  http::Header h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

// A GET of path for host with the given headers.
inline http::Request Get(std::string host, std::string path, http::Header h = {}) {
  http::Request r = *http::NewRequest("GET", "http://" + host + path);
  r.host = std::move(host);
  r.header = std::move(h);
  return r;
}

}  // namespace frontdoor::test
