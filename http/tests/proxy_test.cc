// The reverse proxy between real loopback servers.
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "netio/kernel.h"
#include "testing/http_test_server.h"

namespace http {
namespace {

// Reads the body to its end and closes it. A failed read comes back as marked text, so a
// comparison in the test fails with the reason shown instead of dereferencing an empty result.
std::string BodyOf(Response& r) {
  auto b = ReadAll(*r.body);
  (void)r.body->Close();
  return b ? *b : "<error: " + b.error().text() + ">";
}

// Echoes what the backend received, as "name: value" lines.
void EchoHeaders(ResponseWriter& w, Request& r) {
  std::string out = r.method + " " + r.url.RequestURI() + " host=" + r.host + "\n";
  for (const auto* f : r.header.Sorted()) {
    for (const auto& v : f->values) out += f->name + ": " + v + "\n";
  }
  // Naming X-Secret in Connection makes it hop-by-hop for this answer, while Keep-Alive is so by
  // its own nature. X-Kept is the control that has to get through.
  w.Header().Set("Connection", "X-Secret");
  w.Header().Set("X-Secret", "hop");
  w.Header().Set("Keep-Alive", "timeout=5");
  w.Header().Set("X-Kept", "yes");
  (void)w.Write(out);
}

// The order of the members matters: front is built from proxy->AsHandler(), so proxy has to be
// initialised first. Destruction runs the other way, so the front server goes while the proxy is
// still held.
struct ProxyFixture {
  explicit ProxyFixture(std::shared_ptr<ReverseProxy> p)
      : proxy(std::move(p)), front(proxy->AsHandler()) {}
  std::shared_ptr<ReverseProxy> proxy;
  httptest::Server front;
};

TEST(ProxyTest, DirectorForwardsAndAppendsForwardedFor) {
  httptest::Server back(EchoHeaders);
  // The target's path is put before the request's: "/base" and "/a%2Fb?q=1" give
  // "/base/a%2Fb?q=1". The escaped slash must stay escaped, or the backend would see another path
  // segment.
  auto p = NewSingleHostReverseProxy(*ParseURL(back.URL() + "/base"));
  ProxyFixture f(p);
  Client c;
  auto req = *NewRequest("GET", f.front.URL() + "/a%2Fb?q=1");
  req.header.Add("X-Forwarded-For", "9.9.9.9");
  req.header.Add("Connection", "X-Hop");
  req.header.Add("X-Hop", "dropped");
  req.header.Add("Proxy-Authorization", "secret");
  req.header.Add("X-Through", "kept");
  auto res = c.Do(base::Context(), req);
  ASSERT_TRUE(res) << res.error().text();
  std::string body = BodyOf(*res);
  // The backend sees the front server's address as Host, so this proxy changes where the request
  // goes but not the Host the client sent.
  EXPECT_NE(body.find("GET /base/a%2Fb?q=1 host=" + f.front.Addr()), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-For: 9.9.9.9, 127.0.0.1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Through: kept\n"), std::string::npos);
  EXPECT_EQ(body.find("X-Hop"), std::string::npos) << body;
  EXPECT_EQ(body.find("Proxy-Authorization"), std::string::npos);
  // The answer's hop-by-hop headers stay behind too.
  EXPECT_EQ(res->header.Get("X-Kept"), "yes");
  EXPECT_FALSE(res->header.Has("X-Secret"));
  EXPECT_FALSE(res->header.Has("Keep-Alive"));
}

TEST(ProxyTest, RewriteDropsForwardingHeadersAndAddsNone) {
  httptest::Server back(EchoHeaders);
  auto target = *ParseURL(back.URL());
  auto p = std::make_shared<ReverseProxy>();
  // Only the scheme and host are set here; the path is left as the proxy prepared it. The target
  // is captured by value, so the hook does not depend on the local variable.
  p->rewrite = [target](ProxyRequest& pr) {
    pr.out.url.scheme = target.scheme;
    pr.out.url.host = target.host;
    pr.out.host = pr.in.host;  // the caller's Host goes on
  };
  ProxyFixture f(p);
  Client c;
  auto req = *NewRequest("GET", f.front.URL() + "/x");
  req.header.Add("Forwarded", "for=1.2.3.4");
  req.header.Add("X-Forwarded-For", "1.2.3.4");
  req.header.Add("X-Forwarded-Host", "evil");
  req.header.Add("X-Forwarded-Proto", "https");
  req.host = "station.wendle.localhost";
  auto res = c.Do(base::Context(), req);
  ASSERT_TRUE(res);
  std::string body = BodyOf(*res);
  EXPECT_NE(body.find("host=station.wendle.localhost"), std::string::npos) << body;
  // One search covers all four headers sent above, since "Forwarded" is part of each name. It also
  // shows that the proxy added no X-Forwarded-For of its own in this mode.
  EXPECT_EQ(body.find("Forwarded"), std::string::npos) << body;
}

TEST(ProxyTest, EventStreamPassesOneEventAtATime) {
  // Declared before the server whose handler refers to it, so it is destroyed after that server.
  base::Notifier next;
  httptest::Server back([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    // Holds the second event back until the test has read the first. A proxy that collected the
    // whole body before passing it on would leave both sides waiting.
    next.Wait(r.ctx);
    (void)w.Write("data: two\n\n");
  });
  auto p = NewSingleHostReverseProxy(*ParseURL(back.URL()));
  ProxyFixture f(p);
  Client c;
  auto req = *NewRequest("GET", f.front.URL() + "/events");
  auto res = c.Do(base::Context(), req);
  ASSERT_TRUE(res);
  char buf[64];
  auto n = res->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");  // before the second was even written
  next.Notify();
  auto rest = ReadAll(*res->body);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
}

// A backend that upgrades to "echo": it answers 101, then reads until the
// client's end of input and sends back what it read, then closes.
void EchoUpgrade(ResponseWriter& w, Request& r) {
  if (!EqualFold(r.header.Get("Upgrade"), "echo")) {
    w.WriteHeader(400);
    return;
  }
  auto h = w.Hijack();
  if (!h) return;
  (void)h->conn->Write(std::string_view(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
  // Bytes sent right behind the head may already have been read by the server, so the echo starts
  // with them; reading only from the connection would lose "early ".
  std::string got = h->buffered;
  char buf[1024];
  for (;;) {
    auto n = h->conn->Read(buf, sizeof buf);
    // The reply is written only after input ends, so getting it at all shows that the client's
    // half-close crossed the proxy.
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (void)h->conn->Write("echo:" + got);
  (void)h->conn->Close();
}

TEST(ProxyTest, UpgradeIsSplicedBothWaysWithHalfClose) {
  httptest::Server back(EchoUpgrade);
  auto p = NewSingleHostReverseProxy(*ParseURL(back.URL()));
  ProxyFixture f(p);
  auto c = netio::Dial(base::Context(), "tcp", f.front.Addr());
  ASSERT_TRUE(c);
  auto conn = *c;
  // A raw connection lets the test put "early " in the same write as the head and later shut only
  // its sending side.
  ASSERT_TRUE(conn->Write(std::string_view(
      "GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly ")));
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  EXPECT_NE(got.find("Upgrade: echo\r\n"), std::string::npos);
  // Cuts the head with its four-byte terminator and keeps whatever upgraded data came in the same
  // read.
  got.erase(0, got.find("\r\n\r\n") + 4);
  ASSERT_TRUE(conn->Write(std::string_view("late")));
  ASSERT_TRUE(netio::HalfClose(conn));  // our end of input; the answer still comes back
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "echo:early late");
}

TEST(ProxyTest, FailuresGoToTheErrorHandlerWithTheOutgoingRequest) {
  auto p = std::make_shared<ReverseProxy>();
  std::string seen_host;
  // Points at a loopback port where no server is expected, so the dial fails before there is any
  // answer to forward.
  p->director = [](Request& r) {
    r.url.scheme = "http";
    r.url.host = "127.0.0.1:1";
  };
  p->error_handler = [&](ResponseWriter& w, Request& out, const base::Error& err) {
    // Records the director's address, which shows that the handler is given the outgoing request
    // and not the one the client sent.
    seen_host = out.url.host;
    w.WriteHeader(503);
    (void)w.Write("down: " + std::string(err.text().empty() ? "" : "yes"));
  };
  ProxyFixture f(p);
  Client c;
  auto req = *NewRequest("GET", f.front.URL() + "/");
  auto res = c.Do(base::Context(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_code, 503);
  EXPECT_EQ(BodyOf(*res), "down: yes");
  EXPECT_EQ(seen_host, "127.0.0.1:1");

  // The default answer is a bare 502; a failing response hook gives the same.
  auto p2 = std::make_shared<ReverseProxy>();
  p2->director = p->director;
  ProxyFixture f2(p2);
  auto req2 = *NewRequest("GET", f2.front.URL() + "/");
  auto res2 = c.Do(base::Context(), req2);
  ASSERT_TRUE(res2);
  EXPECT_EQ(res2->status_code, 502);

  // This backend answers properly, so the 502 below can come only from the hook's error.
  httptest::Server back([](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
  auto p3 = NewSingleHostReverseProxy(*ParseURL(back.URL()));
  p3->modify_response = [](Response&) -> base::Status { return base::Failf("refused by hook"); };
  ProxyFixture f3(p3);
  auto req3 = *NewRequest("GET", f3.front.URL() + "/");
  auto res3 = c.Do(base::Context(), req3);
  ASSERT_TRUE(res3);
  EXPECT_EQ(res3->status_code, 502);
}

// The backend's Upgrade value goes into the error with its control and
// non-UTF-8 bytes spelled out, as %q spells them.
TEST(ProxyTest, ABackendsBadProtocolIsQuotedInTheError) {
  // Taking over the connection lets the test write the raw bytes itself. In the literal, \xff ends
  // before the "i", which is no hex digit, so the value is e, tab, v, byte 0xFF, i, l.
  httptest::Server back([](ResponseWriter& w, Request&) {
    auto h = w.Hijack();
    if (!h) return;
    (void)h->conn->Write(std::string_view(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: e\tv\xffil\r\n\r\n"));
    (void)h->conn->Close();
  });
  auto p = NewSingleHostReverseProxy(*ParseURL(back.URL()));
  // The error handler runs on a server thread while the test reads the text, so both take this
  // lock. The handler's inner scope releases it before the answer is written.
  std::mutex mu;
  std::string seen;
  p->error_handler = [&](ResponseWriter& w, Request&, const base::Error& err) {
    {
      std::lock_guard lk(mu);
      seen = err.text();
    }
    w.WriteHeader(502);
  };
  ProxyFixture f(p);
  Client c;
  auto req = *NewRequest("GET", f.front.URL() + "/");
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "evil");
  auto res = c.Do(base::Context(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 502);
  (void)res->body->Close();
  std::lock_guard lk(mu);
  // In this raw string the backslashes are literal: the tab must show as \t and the odd byte as
  // \xff, with printable letters unchanged.
  EXPECT_EQ(seen, R"(backend tried to switch to invalid protocol "e\tv\xffil")");
}

TEST(ProxyTest, ABrokenUpstreamBodyBreaksTheClientsAnswer) {
  // Promises 100 bytes but sends the 9 of "only-part" and closes, so the proxy meets the failure
  // after it has seen a good status line.
  httptest::Server back([](ResponseWriter& w, Request&) {
    auto h = w.Hijack();
    if (!h) return;
    (void)h->conn->Write(
        std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-part"));
    (void)h->conn->Close();
  });
  auto p = NewSingleHostReverseProxy(*ParseURL(back.URL()));
  ProxyFixture f(p);
  Client c;
  auto req = *NewRequest("GET", f.front.URL() + "/");
  auto res = c.Do(base::Context(), req);
  // Either no answer at all or a body that fails: never a short body that
  // looks whole.
  if (res) {
    EXPECT_FALSE(ReadAll(*res->body));
  }
}

}  // namespace
}  // namespace http
