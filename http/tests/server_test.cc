// The server over in-memory connections: framing, keep-alive, takeover,
// body caps, time-outs, request contexts and the two ways of stopping.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "http/tests/pipe_conn.h"

namespace http {
namespace {

using testing::PipeListener;

// Reads one response off c as raw text: head, then a body framed by
// Content-Length or chunked encoding (decoded), or up to the end.
struct RawResponse {
  std::string head;
  std::string body;
  bool ok = false;
};

std::string ReadSome(netio::Conn& c, std::string& buf) {
  char tmp[4096];
  auto n = c.Read(tmp, sizeof tmp);
  if (!n || *n == 0) return {};
  buf.append(tmp, *n);
  return std::string(tmp, *n);
}

RawResponse ReadResponse(netio::Conn& c, std::string& buf) {
  RawResponse r;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (ReadSome(c, buf).empty()) return r;
  }
  r.head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  auto field = [&](const std::string& name) -> std::string {
    size_t p = r.head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return r.head.substr(p, r.head.find("\r\n", p) - p);
  };
  if (std::string cl = field("Content-Length"); !cl.empty()) {
    size_t n = std::stoul(cl);
    while (buf.size() < n) {
      if (ReadSome(c, buf).empty()) return r;
    }
    r.body = buf.substr(0, n);
    buf.erase(0, n);
  } else if (field("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos) {
        if (ReadSome(c, buf).empty()) return r;
      }
      size_t n = std::stoul(buf.substr(0, le), nullptr, 16);
      while (buf.size() < le + 2 + n + 2) {
        if (ReadSome(c, buf).empty()) return r;
      }
      r.body += buf.substr(le + 2, n);
      buf.erase(0, le + 2 + n + 2);
      if (n == 0) break;
    }
  } else if (r.head.starts_with("HTTP/1.1 204") || r.head.starts_with("HTTP/1.1 304")) {
  } else {
    while (!ReadSome(c, buf).empty()) {
    }
    r.body = buf;
    buf.clear();
  }
  r.ok = true;
  return r;
}

// True once c reports the end of the stream (the server closed it).
bool SeesEOF(netio::Conn& c) {
  char b;
  auto n = c.Read(&b, 1);
  return !n || *n == 0;
}

// True when c reads the end of the stream (not an error) within ten
// seconds of real time: the server closed it, or shut its side.
bool ClosedByServer(netio::Conn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + base::seconds(10));
  char b[256];
  for (;;) {
    auto n = c.Read(b, sizeof b);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerConfig cfg) {
    server_ = std::make_unique<Server>(std::move(cfg));
    serving_ = std::thread([this] { serve_result_ = server_->Serve(listener_); });
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  std::shared_ptr<testing::PipeConn> Dial() {
    return std::static_pointer_cast<testing::PipeConn>(*listener_->Dial());
  }

  // The clock of the tests that cross a time-out (cfg.clock = &clock_); it
  // outlives the server and its connections' timers.
  base::ManualClock clock_;
  std::shared_ptr<PipeListener> listener_ = std::make_shared<PipeListener>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Status serve_result_;
};

TEST_F(ServerTest, ShortAnswersGetALengthLongOnesAreChunked) {
  ServerConfig cfg;
  cfg.handler = [](ResponseWriter& w, Request& r) {
    w.Header().Set("x-b", "2");
    w.Header().Add("x-a", "1");
    w.Header().Add("X-A", "0");
    if (r.url.path == "/stream") {
      (void)w.Write("one");
      (void)w.Flush();
      (void)w.Write("two");
      return;
    }
    (void)w.Write("hello " + r.host);
  };
  Start(std::move(cfg));
  auto c = Dial();
  std::string buf;
  ASSERT_TRUE(c->Write(std::string_view("GET /x HTTP/1.1\r\nHost: example\r\n\r\n")));
  auto r = ReadResponse(*c, buf);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(
      r.head.starts_with("HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 0\r\nX-B: 2\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\nDate: "))
      << r.head;
  EXPECT_NE(r.head.find("\r\nContent-Length: 13\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "hello example");

  // Same connection: kept alive.
  ASSERT_TRUE(c->Write(std::string_view("GET /stream HTTP/1.1\r\nHost: example\r\n\r\n")));
  r = ReadResponse(*c, buf);
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("Content-Length"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "onetwo");
}

TEST_F(ServerTest, HijackHandsBackBufferedBytes) {
  std::string got_buffered, got_after;
  base::WaitGroup done;
  done.Add(1);
  ServerConfig cfg;
  cfg.handler = [&](ResponseWriter& w, Request&) {
    auto h = w.Hijack();
    ASSERT_TRUE(h) << h.error().text();
    got_buffered = h->buffered;
    (void)h->conn->Write(std::string_view("RAW"));
    char b[5];
    if (auto n = h->conn->Read(b, sizeof b); n) got_after.assign(b, *n);
    (void)h->conn->Close();
    // The writer refuses once the connection is taken over.
    EXPECT_FALSE(w.Write("x"));
    done.Done();
  };
  Start(std::move(cfg));
  auto c = Dial();
  // The bytes behind the head arrive in the same write as the head.
  ASSERT_TRUE(c->Write(std::string_view("POST /dial HTTP/1.1\r\nHost: h\r\n\r\nearly-bytes")));
  std::string buf;
  while (buf.size() < 3) ASSERT_FALSE(ReadSome(*c, buf).empty());
  EXPECT_EQ(buf, "RAW");
  ASSERT_TRUE(c->Write(std::string_view("later")));
  done.Wait();
  EXPECT_EQ(got_buffered, "early-bytes");
  EXPECT_EQ(got_after, "later");
  EXPECT_EQ(server_->ConnCount(), 0u);
}

TEST_F(ServerTest, BodyCapGivesTheTooLargeError) {
  ServerConfig cfg;
  cfg.max_body_bytes = 10;
  cfg.handler = [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    if (!body && base::Is(body.error(), ErrBodyTooLarge)) {
      w.WriteHeader(kStatusRequestEntityTooLarge);
      (void)w.Write("too large\n");
      return;
    }
    (void)w.Write(fmt::format("got {}", body ? *body : body.error().text()));
  };
  Start(std::move(cfg));
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", "HTTP/1.1 200",
       "got 0123456789"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789a", "HTTP/1.1 413",
       "too large\n"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n",
       "HTTP/1.1 413", "too large\n"},
  };
  for (const auto& tc : cases) {
    auto c = Dial();
    std::string buf;
    ASSERT_TRUE(c->Write(tc.request));
    auto r = ReadResponse(*c, buf);
    ASSERT_TRUE(r.ok) << tc.request;
    EXPECT_TRUE(r.head.starts_with(tc.status)) << r.head;
    EXPECT_EQ(r.body, tc.body);
  }

  // A handler's own cap on one request, smaller than the server's.
  ServerConfig cfg2;
  cfg2.handler = [](ResponseWriter& w, Request& r) {
    auto capped = MaxBytesBody(r.body, 3);
    auto body = ReadAll(*capped);
    (void)w.Write(body ? *body : (base::Is(body.error(), ErrBodyTooLarge) ? "capped" : "other"));
  };
  TearDown();
  listener_ = std::make_shared<PipeListener>();
  Start(std::move(cfg2));
  auto c = Dial();
  std::string buf;
  ASSERT_TRUE(
      c->Write(std::string_view("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd")));
  EXPECT_EQ(ReadResponse(*c, buf).body, "capped");
}

TEST_F(ServerTest, KeepAliveOffClosesAfterOneResponse) {
  ServerConfig cfg;
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Start(std::move(cfg));
  server_->SetKeepAlivesEnabled(false);
  auto c = Dial();
  std::string buf;
  ASSERT_TRUE(c->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto r = ReadResponse(*c, buf);
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << r.head;
  EXPECT_TRUE(SeesEOF(*c));

  server_->SetKeepAlivesEnabled(true);
  auto c2 = Dial();
  ASSERT_TRUE(c2->Write(
      std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  buf.clear();
  EXPECT_TRUE(ReadResponse(*c2, buf).ok);
  EXPECT_TRUE(
      ReadResponse(*c2, buf).ok);  // pipelined second request answered on the same connection
}

TEST_F(ServerTest, SwitchingKeepAliveOffClosesIdleConnections) {
  ServerConfig cfg;
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Start(std::move(cfg));
  auto c = Dial();
  std::string buf;
  ASSERT_TRUE(c->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(ReadResponse(*c, buf).ok);
  // Wait for the connection to park as idle, then switch keep-alive off.
  for (int i = 0; i < 200 && server_->ConnCount() != 1; ++i)
    std::this_thread::sleep_for(base::milliseconds(5));
  std::this_thread::sleep_for(base::milliseconds(20));
  server_->SetKeepAlivesEnabled(false);
  EXPECT_TRUE(SeesEOF(*c));
}

TEST_F(ServerTest, IdleTimeoutClosesAnIdleConnection) {
  ServerConfig cfg;
  cfg.idle_timeout = base::milliseconds(50);
  cfg.clock = &clock_;
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Start(std::move(cfg));
  auto c = Dial();
  std::string buf;
  ASSERT_TRUE(c->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(ReadResponse(*c, buf).ok);
  ASSERT_TRUE(c->AwaitPeerReading());  // parked, waiting for the next request
  clock_.Advance(base::milliseconds(49));
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // the idle deadline is not due yet
  clock_.Advance(base::milliseconds(1));
  EXPECT_TRUE(SeesEOF(*c));
}

TEST_F(ServerTest, ReadHeaderTimeoutClosesASlowClient) {
  ServerConfig cfg;
  cfg.read_header_timeout = base::milliseconds(50);
  cfg.clock = &clock_;
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Start(std::move(cfg));
  auto c = Dial();
  ASSERT_TRUE(c->Write(std::string_view("GET / HTTP/1.1\r\nHo")));
  ASSERT_TRUE(c->AwaitPeerReading());  // the first bytes taken, waiting for the rest
  clock_.Advance(base::milliseconds(49));
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // counted from the first byte: not due yet
  clock_.Advance(base::milliseconds(1));
  EXPECT_TRUE(SeesEOF(*c));
}

// With no time-outs set, the defaults hold: half a head is cut
// kDefaultReadHeaderTimeout after its first byte, whether it opens the
// connection or follows an answer on a kept connection, and so is a body
// the handler left unread that stops coming; a kept connection with nothing
// more to say goes after kDefaultIdleTimeout.
TEST_F(ServerTest, DefaultTimeoutsBoundASlowOrSilentPeer) {
  ServerConfig cfg;
  cfg.clock = &clock_;
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Start(std::move(cfg));
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;  // a request answered first ("": none)
    std::string then;   // what the peer sends next, and no more
    base::Duration limit;
  } cases[] = {
      {"half a first head", "", "GET / HTTP/1.1\r\nHo", kDefaultReadHeaderTimeout},
      {"half a second head", get, "GET / HT", kDefaultReadHeaderTimeout},
      {"nothing after an answer", get, "", kDefaultIdleTimeout},
      {"the rest of an unread body",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789", "",
       kDefaultReadHeaderTimeout},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial();
    std::string buf;
    if (!tc.first.empty()) {
      ASSERT_TRUE(c->Write(tc.first));
      ASSERT_EQ(ReadResponse(*c, buf).body, "ok");
    }
    if (!tc.then.empty()) {
      ASSERT_TRUE(c->Write(tc.then));
    }
    ASSERT_TRUE(c->AwaitPeerReading());
    ASSERT_EQ(clock_.PendingTimers(), 1u);  // the read deadline, and no other
    clock_.Advance(tc.limit - base::nanoseconds(1));
    EXPECT_TRUE(c->AwaitPeerReading());  // still waiting
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    clock_.Advance(base::nanoseconds(1));
    EXPECT_TRUE(ClosedByServer(*c));
  }
}

// A body whose read failed never ended: what the client sends after it is
// not taken for a next request, and the connection is not kept.
TEST_F(ServerTest, AConnectionWhoseBodyReadFailedIsNotKept) {
  std::mutex mu;
  std::vector<std::string> paths;
  ServerConfig cfg;
  cfg.clock = &clock_;
  cfg.read_timeout = base::seconds(1);
  cfg.handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      paths.push_back(r.url.path);
    }
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? "read" : "failed");
  };
  Start(std::move(cfg));
  auto c = Dial();
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c->Write(
      fmt::format("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", next.size())));
  ASSERT_TRUE(c->AwaitPeerReading());  // the handler waits for the body
  clock_.Advance(base::seconds(1));
  std::string buf;
  auto r = ReadResponse(*c, buf);
  EXPECT_EQ(r.body, "failed");
  EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << r.head;
  (void)c->Write(next);
  EXPECT_TRUE(ClosedByServer(*c));
  std::lock_guard lk(mu);
  EXPECT_EQ(paths, std::vector<std::string>{"/first"});
}

// A client that stops reading fails the write that waits for it once
// kDefaultWriteStallTimeout passes without progress; an answer that keeps
// coming is not cut, however long it takes altogether.
TEST_F(ServerTest, DefaultWriteStallLimitCutsOnlyAStalledReader) {
  base::Notifier pausing;
  ServerConfig cfg;
  cfg.clock = &clock_;
  cfg.handler = [&](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 4; ++i) {
      if (!w.Write(std::string(1024, static_cast<char>('a' + i))) || !w.Flush()) return;
      if (r.url.path == "/slow") {
        pausing.Notify();
        (void)base::Sleep(r.ctx, kDefaultWriteStallTimeout - base::seconds(10), clock_);
      }
    }
  };
  Start(std::move(cfg));

  auto c = Dial();
  ASSERT_TRUE(c->Write(std::string_view("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::thread pace([&] {
    for (int i = 0; i < 4; ++i) {
      // Past its writes, the handler pauses on the clock.
      EXPECT_TRUE(pausing.Wait(base::Context()));
      EXPECT_TRUE(clock_.AwaitBlocked(1));
      clock_.Advance(kDefaultWriteStallTimeout - base::seconds(10));
    }
  });
  std::string buf;
  auto r = ReadResponse(*c, buf);
  pace.join();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, std::string(1024, 'a') + std::string(1024, 'b') + std::string(1024, 'c') +
                        std::string(1024, 'd'));
  (void)c->Close();

  auto stalled = Dial();
  stalled->LimitUnread(1024);
  ASSERT_TRUE(stalled->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(stalled->AwaitPeerWriting());
  clock_.Advance(kDefaultWriteStallTimeout - base::nanoseconds(1));
  EXPECT_TRUE(stalled->AwaitPeerWriting());  // still waiting
  clock_.Advance(base::nanoseconds(1));
  stalled->LimitUnread(0);
  std::string all;
  while (!ReadSome(*stalled, all).empty()) {
  }
  EXPECT_LT(all.size(), 4096u) << "the answer was cut, not finished";
  EXPECT_EQ(all.find("\r\n0\r\n\r\n"), std::string::npos);
}

// At max_conns connections being served, the next one is closed as soon
// as it is accepted; a place freed by a connection that ends is taken again.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::mutex log_mu;
  std::vector<std::string> log;
  ServerConfig cfg;
  cfg.max_conns = 2;
  cfg.error_log = [&](std::string line) {
    std::lock_guard lk(log_mu);
    log.push_back(std::move(line));
  };
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Start(std::move(cfg));
  auto served = [&](const std::shared_ptr<testing::PipeConn>& c) {
    std::string buf;
    if (!c->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n"))) return false;
    return ReadResponse(*c, buf).body == "ok";
  };
  auto waitThreads = [&](size_t n) {
    for (int i = 0; i < 2000 && server_->ConnThreads() != n; ++i)
      std::this_thread::sleep_for(base::milliseconds(1));
    return server_->ConnThreads() == n;
  };
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(served(b));
  auto refused = Dial();
  auto refused_too = Dial();
  EXPECT_TRUE(SeesEOF(*refused));
  EXPECT_TRUE(SeesEOF(*refused_too));
  EXPECT_EQ(server_->ConnThreads(), 2u);
  {
    std::lock_guard lk(log_mu);
    ASSERT_EQ(log.size(), 1u) << "one line for a run of refusals";
    EXPECT_TRUE(log[0].starts_with(
        "http: refusing connections (first from 10.0.0.9:4000): 2 served at once"))
        << log[0];
  }

  (void)a->Close();
  ASSERT_TRUE(waitThreads(1));
  auto c = Dial();
  EXPECT_TRUE(served(c));
  (void)b->Close();
  (void)c->Close();
  ASSERT_TRUE(waitThreads(0));
  EXPECT_EQ(server_->ConnCount(), 0u);
}

// Every line of a head counts against max_header_fields: a head of
// 100,000 short distinct fields (900 KB, under the byte limit) is answered
// 431 at once.
TEST_F(ServerTest, HeadsWithTooManyFieldsAreRefused) {
  ServerConfig cfg;
  cfg.handler = [](ResponseWriter& w, Request& r) {
    (void)w.Write(fmt::format("{} fields", r.header.size()));
  };
  Start(std::move(cfg));
  auto head = [](int fields) {
    std::string h = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (int i = 1; i < fields; ++i) h += fmt::format("f{:05d}:\r\n", i);
    return h + "\r\n";
  };
  struct Case {
    int fields;
    std::string status;
  } cases[] = {
      {static_cast<int>(kDefaultMaxHeaderFields), "HTTP/1.1 200 OK\r\n"},
      {static_cast<int>(kDefaultMaxHeaderFields) + 1,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {100000, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    auto c = Dial();
    std::string buf;
    ASSERT_TRUE(c->Write(head(tc.fields)));
    auto r = ReadResponse(*c, buf);
    EXPECT_TRUE(r.head.starts_with(tc.status)) << tc.fields << ": " << r.head;
  }
}

TEST_F(ServerTest, BadRequestsAreRefused) {
  ServerConfig cfg;
  cfg.max_header_bytes = 256;
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Start(std::move(cfg));
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(400, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    auto c = Dial();
    std::string buf;
    ASSERT_TRUE(c->Write(tc.request));
    auto r = ReadResponse(*c, buf);
    EXPECT_TRUE(r.head.starts_with(tc.status)) << r.head;
  }
}

// A client whose segments arrive a byte at a time: every request reads as
// it would whole, the chunked ones with trailers included.
TEST_F(ServerTest, RequestsSplitIntoSingleBytesAreServed) {
  listener_->LimitServerReads(1);
  ServerConfig cfg;
  cfg.handler = [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? "got " + *body : "error " + body.error().text());
  };
  Start(std::move(cfg));
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
       "got "},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: "
       "1\r\nX-U: 2\r\n\r\n",
       "got abc"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n\r\n",
       "got abc"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "got abc"},
  };
  auto c = Dial();
  std::string buf;
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->Write(tc.request));
    auto r = ReadResponse(*c, buf);
    ASSERT_TRUE(r.ok) << tc.request;
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << r.head;
    EXPECT_EQ(r.body, tc.body) << tc.request;
  }
}

TEST_F(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  std::atomic<bool> ended{false};
  base::Notifier entered, finished;
  ServerConfig cfg;
  cfg.handler = [&](ResponseWriter&, Request& r) {
    EXPECT_NE(r.ctx.Value<ServerValue>(), nullptr);
    entered.Notify();
    ended = r.ctx.WaitFor(base::seconds(10));
    finished.Notify();
  };
  Start(std::move(cfg));
  auto c = Dial();
  ASSERT_TRUE(c->Write(std::string_view("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(entered.Wait(base::Context()));
  (void)c->Close();
  ASSERT_TRUE(finished.Wait(base::Context()));
  EXPECT_TRUE(ended);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  ServerConfig cfg;
  cfg.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(*ReadAll(*r.body)); };
  Start(std::move(cfg));
  auto c = Dial();
  ASSERT_TRUE(c->Write(std::string_view(
      "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")));
  std::string buf;
  while (buf.find("\r\n\r\n") == std::string::npos) ASSERT_FALSE(ReadSome(*c, buf).empty());
  EXPECT_EQ(buf, "HTTP/1.1 100 Continue\r\n\r\n");
  buf.clear();
  ASSERT_TRUE(c->Write(std::string_view("abc")));
  EXPECT_EQ(ReadResponse(*c, buf).body, "abc");
}

TEST_F(ServerTest, ShutdownWaitsForInFlightAndCloseCutsThem) {
  base::Notifier entered;
  std::atomic<bool> release{false};
  ServerConfig cfg;
  cfg.clock = &clock_;
  cfg.handler = [&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      entered.Notify();
      while (!release && !r.ctx.Done()) std::this_thread::sleep_for(base::milliseconds(2));
    }
    (void)w.Write("done");
  };
  Start(std::move(cfg));
  auto idle = Dial();
  std::string ibuf;
  ASSERT_TRUE(idle->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(ReadResponse(*idle, ibuf).ok);

  auto busy = Dial();
  ASSERT_TRUE(busy->Write(std::string_view("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(entered.Wait(base::Context()));

  // A short shutdown: the idle connection goes, the busy one stays.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::milliseconds(50), clock_);
  std::thread limit([&] {
    // Shutdown waits, its time limit armed, and the idle connection is gone.
    EXPECT_TRUE(clock_.AwaitBlocked(2));
    while (server_->ConnCount() != 1) std::this_thread::sleep_for(base::microseconds(100));
    clock_.Advance(base::milliseconds(50));
  });
  auto st = server_->Shutdown(ctx);
  limit.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(SeesEOF(*idle));
  EXPECT_EQ(server_->ConnCount(), 1u);
  serving_.join();
  EXPECT_TRUE(base::Is(serve_result_.error(), ErrServerClosed));

  // A longer one returns once the busy request ends; its answer is whole.
  // The client reads it and goes, which ends the server's closing linger.
  RawResponse r;
  std::thread releaser([&] {
    EXPECT_TRUE(clock_.AwaitBlocked(1));  // Shutdown waits on the busy connection
    release = true;
    std::string bbuf;
    r = ReadResponse(*busy, bbuf);
    (void)busy->Close();
  });
  EXPECT_TRUE(server_->Shutdown(base::Context()));
  releaser.join();
  EXPECT_EQ(r.body, "done");
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, CloseEndsRequestContexts) {
  base::Notifier entered;
  std::atomic<bool> saw_end{false};
  ServerConfig cfg;
  cfg.handler = [&](ResponseWriter&, Request& r) {
    entered.Notify();
    saw_end = r.ctx.WaitFor(base::seconds(10));
  };
  Start(std::move(cfg));
  auto c = Dial();
  ASSERT_TRUE(c->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(entered.Wait(base::Context()));
  ASSERT_TRUE(server_->Close());
  EXPECT_TRUE(SeesEOF(*c));
  serving_.join();
  server_.reset();  // joins the connection thread
  EXPECT_TRUE(saw_end);
}

}  // namespace
}  // namespace http
