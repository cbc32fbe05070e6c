// The draining HTTP server on loopback: the once-run drain, streamed
// answers through a proxy ended cleanly, and which answers count as streams.
#include "drain/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/sync.h"
#include "http/client.h"
#include "http/websocket.h"
#include "netio/kernel.h"
#include "testing/http_test_server.h"
#include "testing/http_ws_echo.h"

namespace drain {
namespace {

// Runs real servers on loopback and drains them while requests are in flight. Served puts a
// handler behind a listening Server and keeps its address. The proxy tests place a Served in front
// of a separate backend, wait until data has come through, which shows that the answer is
// registered, and then drain the front. The last test calls Stream directly from a handler, whose
// request carries the reference to its Server, with bodies that only record being closed. Time
// limits well below the drain deadline tell an ended stream from an expired wait.
struct Served {
  explicit Served(http::Handler h) {
    http::ServerConfig cfg;
    cfg.handler = std::move(h);
    srv = std::make_shared<http::Server>(std::move(cfg));
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // listener.
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    addr = (*l)->LocalAddr().String();
    door = Serve(srv, *l);
  }
  std::string URL() const { return "http://" + addr; }
  std::shared_ptr<http::Server> srv;
  std::shared_ptr<Server> door;
  std::string addr;
};

TEST(DrainServerTest, DrainRunsOnceAndLaterCallsReturnItsResult) {
  std::atomic<bool> release{false};
  base::Notifier entered;
  Served s([&](http::ResponseWriter& w, http::Request&) {
    entered.Notify();
    while (!release) std::this_thread::sleep_for(base::milliseconds(2));
    (void)w.Write("late");
  });
  std::thread client([&] {
    http::Client c;
    auto req = *http::NewRequest("GET", s.URL() + "/");
    (void)c.Do(base::Context(), req);
  });
  // The request must be inside its handler before the drain starts; otherwise Shutdown could find
  // nothing in flight and succeed.
  ASSERT_TRUE(entered.Wait(base::Context()));
  // The handler does not return until release is set, so these 50 ms run out and Drain falls back
  // to the hard close.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::milliseconds(50));
  auto first = s.door->Drain(ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), base::ErrDeadlineExceeded));
  // Later calls, even with all the time in the world, return that result.
  auto start = std::chrono::steady_clock::now();
  auto second = s.door->Drain(base::Context());
  // Close builds its own window context, but the drain has already run, so the stored result comes
  // back and that context plays no part.
  auto closed = s.door->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, base::milliseconds(100));
  ASSERT_FALSE(second);
  // SameAs, rather than a comparison of texts, shows that the stored error itself is returned.
  EXPECT_TRUE(second.error().SameAs(first.error()));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().SameAs(first.error()));
  release = true;
  client.join();
}

TEST(DrainServerTest, StopAcceptingRefusesNewConnectionsAndEndsKeepAlive) {
  Served s([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  s.door->StopAccepting();
  s.door->StopAccepting();  // twice is fine
  // A transport of its own, so the request has to dial and cannot reuse an open connection.
  http::Client c(http::Transport::New());
  auto req = *http::NewRequest("GET", s.URL() + "/");
  EXPECT_FALSE(c.Do(base::Context(), req));
  // With no request in flight the graceful shutdown succeeds, although the listener was closed
  // beforehand.
  EXPECT_TRUE(s.door->Drain(base::Context()));
}

// A backend event stream that sends one event and then waits for its
// client to go.
void OneEventThenWait(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  (void)w.Write("data: hello\n\n");
  (void)w.Flush();
  r.ctx.Wait();
}

TEST(DrainServerTest, AnEventStreamThroughAProxyEndsCleanlyForCurlOnDrain) {
  httptest::Server back(OneEventThenWait);
  auto proxy = http::NewSingleHostReverseProxy(*http::ParseURL(back.URL()));
  Proxy(*proxy);
  Served front(proxy->AsHandler());

  // -N turns off curl's output buffering, so the first event arrives while the stream is still
  // open. -sS hides progress but keeps errors, which 2>&1 sends into the same pipe.
  FILE* f = popen(("curl -sS -N " + front.URL() + "/events 2>&1").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  // Reading a line proves that the answer has passed the proxy's response hook, so the drain will
  // find it registered.
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "data: hello\n");
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(5));
  EXPECT_TRUE(front.door->Drain(ctx));
  // Finishing within 2 s of a 5 s limit shows that the stream was ended, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, base::seconds(2));
  std::string rest;
  while (fgets(line, sizeof line, f)) rest += line;
  EXPECT_EQ(pclose(f), 0) << rest;  // curl saw a whole answer, not a broken one
  // The event is "data: hello" and a blank line; the first fgets took the text with its newline,
  // so only the second newline is left.
  EXPECT_EQ(rest, "\n");
}

TEST(DrainServerTest, AnUpgradedConnectionThroughAProxyEndsOnDrain) {
  httptest::Server back([](http::ResponseWriter& w, http::Request&) {
    // Takes over the raw connection so that the handler can write the 101 answer by hand, followed
    // at once by two bytes of tunnel data.
    auto h = w.Hijack();
    if (!h) return;
    (void)h->conn->Write(std::string_view(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nhi"));
    char b[64];
    while (true) {
      auto n = h->conn->Read(b, sizeof b);
      // The backend holds its side open until the proxy's side goes away, so the exchange does not
      // end by itself.
      if (!n || *n == 0) break;
    }
    (void)h->conn->Close();
  });
  auto proxy = http::NewSingleHostReverseProxy(*http::ParseURL(back.URL()));
  Proxy(*proxy);
  Served front(proxy->AsHandler());
  // A plain connection instead of an HTTP client makes the exact way the stream ends visible.
  auto conn = *netio::Dial(base::Context(), "tcp", front.addr);
  ASSERT_TRUE(conn->Write(
      std::string_view("GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n")));
  std::string got;
  char buf[256];
  // The headers and "hi" may arrive in several reads. Seeing "hi" also proves that the tunnel is
  // up before the drain.
  while (!got.ends_with("hi")) {
    auto n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(5));
  EXPECT_TRUE(front.door->Drain(ctx));
  // A clean end reads as success with 0 bytes, while a reset would be an error.
  auto n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);  // a clean end of stream
}

TEST(DrainServerTest, AWebsocketThroughAProxyEndsCleanlyForTheClientOnDrain) {
  httptest::WebSocketEcho echo;
  httptest::Server back(echo.Handler());
  auto proxy = http::NewSingleHostReverseProxy(*http::ParseURL(back.URL()));
  Proxy(*proxy);
  Served front(proxy->AsHandler());
  auto w = http::WebSocket::Dial(base::Context(), "ws://" + front.addr + "/v1/networks/n/watch");
  ASSERT_TRUE(w) << w.error().text();
  // The echoed round trip proves that the upgrade is complete and its body registered before the
  // drain begins.
  ASSERT_TRUE((*w)->WriteMessage(http::MessageType::kText, "hello"));
  auto m = (*w)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hello");

  base::Result<http::Message> last;
  // Reads on its own thread because ReadMessage blocks until the drain ends the stream. last may
  // be looked at only after the join.
  std::thread reader([&] { last = (*w)->ReadMessage(); });
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(5));
  EXPECT_TRUE(front.door->Drain(ctx));
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, base::seconds(2));
  // The client's read ends with the end of the stream, not a reset or a hang.
  ASSERT_FALSE(last);
  EXPECT_TRUE(base::Is(last.error(), http::ErrWebSocketEOF)) << last.error().text();
}

// A body that only records that it was closed.
class MarkBody : public http::Body {
 public:
  // Fails whether open or closed, so a read that yields 0 can only have come from the wrapper
  // around this body.
  base::Result<size_t> Read(void*, size_t) override {
    if (closed) return std::unexpected(base::Error("read on closed"));
    return std::unexpected(base::Error("would block"));
  }
  base::Status Close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};
};

TEST(DrainServerTest, WhichAnswersAreTrackedAndLateOnesEndAtOnce) {
  // Covers a media type in mixed case with a parameter, plain and absent types that are left
  // alone, and status 101, which counts whatever its type.
  struct Case {
    int status;
    const char* content_type;
    bool tracked;
  } cases[] = {
      {200, "text/event-stream", true}, {200, "Text/Event-Stream; charset=utf-8", true},
      {200, "text/plain", false},       {200, "", false},
      {101, "text/plain", true},
  };
  std::vector<std::shared_ptr<MarkBody>> bodies;
  std::vector<bool> replaced;
  std::vector<std::shared_ptr<http::Body>> kept;
  base::Notifier shutting_down, registered, late_done;
  bool late_closed = false, late_read_eof = false;
  Served s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/late") {
      // Drain ends the stream set before it calls Shutdown, so once the shutdown hook has fired,
      // Stream is sure to meet a set that has already ended.
      shutting_down.Wait(base::Context());
      auto b = std::make_shared<MarkBody>();
      http::Response res;
      res.status_code = 200;
      res.header.Set("Content-Type", "text/event-stream");
      res.body = b;
      res.request = &r;
      Stream(res);
      // Add closes a late body before returning, so the flag is already set here.
      late_closed = b->closed;
      char c;
      auto n = res.body->Read(&c, 1);
      // MarkBody itself would give an error; 0 bytes shows that the wrapper answered without
      // reading it.
      late_read_eof = n && *n == 0;
      late_done.Notify();
      return;
    }
    for (const auto& tc : cases) {
      auto b = std::make_shared<MarkBody>();
      http::Response res;
      res.status_code = tc.status;
      if (*tc.content_type) res.header.Set("Content-Type", tc.content_type);
      res.body = b;
      res.request = &r;
      Stream(res);
      // A tracked answer gets a wrapper in place of its body, so a changed pointer means that it
      // was registered.
      replaced.push_back(res.body != b);
      bodies.push_back(b);
      kept.push_back(res.body);  // a stream stays registered while its body is held
    }
    // Without a request, or a request no drain server serves: nothing.
    http::Response orphan;
    // Status 101 would qualify as a stream, so the missing request is the only reason that the
    // body stays as it was.
    orphan.status_code = 101;
    orphan.body = std::make_shared<MarkBody>();
    auto before = orphan.body;
    Stream(orphan);
    EXPECT_EQ(orphan.body, before);
    registered.Notify();
    (void)w.Write("ok");
  });
  s.srv->RegisterOnShutdown([&] { shutting_down.Notify(); });
  http::Client c;
  auto req = *http::NewRequest("GET", s.URL() + "/");
  auto res = c.Do(base::Context(), req);
  ASSERT_TRUE(res);
  // The handler fills the vectors on a server thread; waiting for its signal makes them ready to
  // read here.
  ASSERT_TRUE(registered.Wait(base::Context()));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(replaced[i], cases[i].tracked) << i;

  std::thread late([&] {
    auto r2 = *http::NewRequest("GET", s.URL() + "/late");
    http::Client c2(http::Transport::New());
    (void)c2.Do(base::Context(), r2);
  });
  // Let the late request reach its handler before the drain begins.
  std::this_thread::sleep_for(base::milliseconds(50));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(5));
  // Success also needs the late handler to return in time, since Shutdown waits for it; the
  // shutdown hook is what releases it.
  EXPECT_TRUE(s.door->Drain(ctx));
  ASSERT_TRUE(late_done.Wait(base::Context()));
  late.join();
  // Draining closes the three tracked bodies and leaves the text/plain and untyped ones open.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(bodies[i]->closed.load(), cases[i].tracked) << i;
  EXPECT_TRUE(late_closed);
  EXPECT_TRUE(late_read_eof);
}

}  // namespace
}  // namespace drain
