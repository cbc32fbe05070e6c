// What the front door's tests share: a station's Wendle on a real loopback
// port that says what reached it, rows a test can change while the door
// runs, a door on 127.0.0.1:0, a client that asks it for a host name, and
// curl.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frontdoor/server.h"
#include "http/client.h"
#include "testing/http_test_server.h"
#include "testing/shell.h"

namespace frontdoor::test {

// A station's Wendle: answers "<name> <method> <request-uri>" and the
// headers a test looks at, one "name: value" a line.
inline http::Handler Echo(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) {
    std::string body = fmt::format("{} {} {}\n", name, r.method, r.request_uri);
    for (const char* h : {"Host", "X-ZELT-Forwarded-Device", "X-ZELT_Forwarded_Device",
                          "X-Forwarded-For", "X-Forwarded-Host", "Forwarded", "X-Stamped"}) {
      std::string v = std::string_view(h) == "Host" ? r.host : r.header.Get(h);
      if (!v.empty()) body += fmt::format("{}: {}\n", h, v);
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(body);
  };
}

// Rows a test changes while the door reads them.
struct Rows {
  std::mutex mu;
  std::vector<Peer> rows;
  int reads = 0;

  void Set(std::vector<Peer> r) {
    std::lock_guard lk(mu);
    rows = std::move(r);
  }
  std::function<std::vector<Peer>()> Hook() {
    return [this] {
      std::lock_guard lk(mu);
      ++reads;
      return rows;
    };
  }
  int Reads() {
    std::lock_guard lk(mu);
    return reads;
  }
};

// The door's log lines.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  bool Has(std::string_view line) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

// Asks the door on port for host and path (Host "<host>"; the connection
// goes to 127.0.0.1:port).
inline Answer Ask(int port, std::string host, std::string path = "/", http::Header extra = {},
                  std::string method = "GET", base::Context ctx = {}) {
  static auto transport = http::Transport::New();
  auto req = *http::NewRequest(method, fmt::format("http://127.0.0.1:{}{}", port, path));
  req.host = std::move(host);
  for (const auto& f : extra.Fields()) req.header.SetValues(f.name, f.values);
  http::Client c(transport);
  auto res = c.Do(ctx, req);
  if (!res) return Answer{-1, {}, fmt::format("{}", res.error())};
  auto body = http::ReadAll(*res->body);
  (void)res->body->Close();
  return Answer{res->status_code, res->header, body ? *body : ""};
}

inline http::Header Headers(std::initializer_list<std::pair<std::string, std::string>> kv) {
  http::Header h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

// curl's whole answer (-i: status line and head too), asking for host
// name on the door's port, which curl resolves to 127.0.0.1.
inline std::string Curl(int port, const std::string& host, const std::string& path,
                        const std::string& args = "") {
  return shelltest::Output(fmt::format(
      "curl -sS -i --max-time 20 --resolve {0}:{1}:127.0.0.1 {2} 'http://{0}:{1}{3}' 2>&1", host,
      port, args, path));
}

inline bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// A door on 127.0.0.1:0 with the given config (Addr filled in).
inline std::shared_ptr<Server> Door(Config cfg) {
  cfg.Addr = "127.0.0.1:0";
  auto s = Serve(std::move(cfg));
  EXPECT_TRUE(s.has_value()) << (s ? "" : fmt::format("{}", s.error()));
  return s ? *s : nullptr;
}

}  // namespace frontdoor::test
