// The client transport against real servers on loopback: the pool, its
// limits and time-outs, cancellation, the head hook, caps, and TLS.
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/sync.h"
#include "netio/kernel.h"
#include "netio/tests/test_cert.h"
#include "netio/tls.h"
#include "testing/http_test_server.h"

namespace http {
namespace {

// Draining the body before closing it lets the connection go back to the pool, which the reuse
// tests count on. A failed read comes back as text, so the caller's EXPECT_EQ prints the cause
// instead of the helper crashing.
std::string Body(Response& r) {
  auto b = ReadAll(*r.body);
  (void)r.body->Close();
  return b ? *b : "<error: " + b.error().text() + ">";
}

// Dereferences the result unchecked, so the URL must be one that NewRequest accepts.
Request Get(const std::string& url) { return *NewRequest("GET", url); }

// A connection that records what was written, and whether the head hook
// had already run when the first byte went out.
class RecordingConn : public netio::Conn {
 public:
  RecordingConn(std::shared_ptr<netio::Conn> inner, std::atomic<bool>* hook_ran)
      : inner_(std::move(inner)), hook_ran_(hook_ran) {}
  base::Result<size_t> Read(void* b, size_t n) override { return inner_->Read(b, n); }
  base::Result<size_t> Write(const void* b, size_t n) override {
    // Only the first Write samples the flag. A hook that ran later, between two writes, would
    // leave hook_before_first_write false.
    if (first_) {
      first_ = false;
      hook_before_first_write = hook_ran_->load();
    }
    return inner_->Write(b, n);
  }
  base::Status Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Deadlines go through to the real connection. Swallowing them here would leave a blocked Read
  // or Write without its time limit.
  base::Status SetDeadline(base::SteadyTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::SteadyTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::SteadyTime t) override { return inner_->SetWriteDeadline(t); }

  // Also stays false when nothing was written at all.
  bool hook_before_first_write = false;

 private:
  std::shared_ptr<netio::Conn> inner_;
  // Borrowed from the test, so the flag has to outlive the connection.
  std::atomic<bool>* hook_ran_;
  bool first_ = true;
};

TEST(ClientTest, KeepAliveReusesOneConnection) {
  // Handlers run on the server's connection threads, so the set needs a lock. Both are declared
  // before srv and so outlive it.
  std::mutex mu;
  std::set<std::string> remotes;
  httptest::Server srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      remotes.insert(r.remote_addr);
    }
    (void)w.Write("hi " + r.url.path);
  });
  auto t = Transport::New();
  Client c(t);
  std::vector<bool> reused;
  auto ctx =
      WithClientTrace(base::Context(), ClientTrace{[&](bool r) { reused.push_back(r); }, nullptr});
  for (int i = 0; i < 3; ++i) {
    auto req = Get(srv.URL() + "/" + std::to_string(i));
    auto res = c.Do(ctx, req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(Body(*res), "hi /" + std::to_string(i));
  }
  // The first request finds an empty pool and dials; the next two each take the connection that
  // Body has just released.
  EXPECT_EQ(reused, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(remotes.size(), 1u);
  EXPECT_EQ(t->IdleCount(), 1u);

  // Without keep-alive every request dials.
  TransportConfig cfg;
  // This client has a transport of its own, so it could not borrow the connection still idle in
  // t's pool either.
  cfg.disable_keep_alives = true;
  Client once(Transport::New(cfg));
  reused.clear();
  for (int i = 0; i < 2; ++i) {
    auto req = Get(srv.URL() + "/");
    auto res = once.Do(ctx, req);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->close);
    EXPECT_EQ(Body(*res), "hi /");
  }
  EXPECT_EQ(reused, (std::vector<bool>{false, false}));
  // One address from the three requests above plus one for each of the two dials here: 1 + 2 = 3.
  EXPECT_EQ(remotes.size(), 3u);
}

TEST(ClientTest, IdleLimitsAndIdleTimeout) {
  base::Notifier arrived;
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  httptest::Server srv([&](ResponseWriter& w, Request&) {
    // Each handler is held until go is set, so three requests are in flight together and none can
    // reuse another's connection. That forces three dials against a pool limit of two.
    ++waiting;
    while (!go) std::this_thread::sleep_for(base::milliseconds(1));
    (void)w.Write("x");
  });
  base::ManualClock clock;
  TransportConfig cfg;
  cfg.max_idle_conns_per_host = 2;
  cfg.idle_conn_timeout = base::seconds(30);
  // Idle time passes only through Advance, so the expiry checks below do not depend on how fast
  // the test runs.
  cfg.clock = &clock;
  auto t = Transport::New(cfg);
  Client c(t);
  std::vector<std::thread> ths;
  for (int i = 0; i < 3; ++i) {
    ths.emplace_back([&] {
      auto req = Get(srv.URL());
      auto res = c.Do(base::Context(), req);
      if (res) Body(*res);
    });
  }
  while (waiting < 3) std::this_thread::sleep_for(base::milliseconds(1));
  go = true;
  for (auto& th : ths) th.join();
  EXPECT_EQ(t->IdleCount(), 2u);  // the third was closed, not pooled

  clock.Advance(base::seconds(29));
  EXPECT_EQ(t->IdleCount(), 2u);
  // 29 s + 1 s reaches the 30 s limit exactly, and that is already enough to expire both
  // connections.
  clock.Advance(base::seconds(1));
  EXPECT_EQ(t->IdleCount(), 0u);
}

TEST(ClientTest, CancellingAbortsTheConnection) {
  base::Notifier entered;
  std::atomic<bool> server_saw_end{false};
  base::Notifier handler_done;
  httptest::Server srv([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      entered.Notify();
      server_saw_end = r.ctx.WaitFor(base::seconds(10));
      handler_done.Notify();
      return;
    }
    if (r.url.path == "/stream") {
      (void)w.Write("first");
      (void)w.Flush();
      // The handler stays here with its response unfinished, so the client's second read meets
      // neither more data nor a proper end of the body.
      r.ctx.WaitFor(base::seconds(10));
      handler_done.Notify();
      return;
    }
    (void)w.Write("ok");
  });
  auto t = Transport::New();
  Client c(t);

  // Cancelled while waiting for the answer.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Waiting for the handler to be entered makes the cancellation land while Do awaits the answer,
  // not during the dial.
  std::thread canceller([&, cancel = cancel] {
    entered.Wait(base::Context());
    cancel();
  });
  auto req = Get(srv.URL() + "/slow");
  auto res = c.Do(ctx, req);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled)) << res.error().text();
  // The handler stores server_saw_end before it notifies, so the flag is settled once this wait
  // returns.
  handler_done.Wait(base::Context());
  EXPECT_TRUE(server_saw_end);  // the server saw its client go
  EXPECT_EQ(t->IdleCount(), 0u);

  // Cancelled while reading the body.
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  auto req2 = Get(srv.URL() + "/stream");
  auto res2 = c.Do(ctx2, req2);
  ASSERT_TRUE(res2);
  char buf[16];
  auto n = res2->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  cancel2();
  // The context governs the body too, after Do has returned: cancelling it must turn this read
  // into an error, not a clean end.
  auto n2 = res2->body->Read(buf, sizeof buf);
  EXPECT_FALSE(n2);
  (void)res2->body->Close();
  handler_done.Wait(base::Context());
  EXPECT_EQ(t->IdleCount(), 0u);
}

TEST(ClientTest, HeadHookRunsBeforeTheFirstByteOfTheHead) {
  httptest::Server srv([](ResponseWriter& w, Request& r) { (void)w.Write(*ReadAll(*r.body)); });
  std::atomic<bool> hook_ran{false};
  std::shared_ptr<RecordingConn> rec;
  TransportConfig cfg;
  cfg.dial = [&](const base::Context& ctx, std::string_view net,
                 std::string_view addr) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto c = netio::Dial(ctx, net, addr);
    if (!c) return c;
    // The test keeps its own reference, so the record can still be inspected after the transport
    // has let go of the connection.
    rec = std::make_shared<RecordingConn>(*c, &hook_ran);
    return std::shared_ptr<netio::Conn>(rec);
  };
  Client c(Transport::New(cfg));
  auto ctx = WithClientTrace(base::Context(), ClientTrace{nullptr, [&] { hook_ran = true; }});
  auto req = *NewRequest("POST", srv.URL() + "/", "payload");
  auto res = c.Do(ctx, req);
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(*res), "payload");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->hook_before_first_write);

  // A dial that fails never reaches the head: the hook does not run.
  hook_ran = false;
  // Nothing is expected to listen on port 1, so the dial is refused and returns before a
  // RecordingConn is made.
  auto refused = *NewRequest("POST", "http://127.0.0.1:1/", "payload");
  EXPECT_FALSE(c.Do(ctx, refused));
  EXPECT_FALSE(hook_ran);
}

TEST(ClientTest, ResponseCaps) {
  httptest::Server srv([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/bighead") w.Header().Set("X-Big", std::string(4000, 'a'));
    (void)w.Write(std::string(r.url.path == "/bigbody" ? 2000 : 10, 'b'));
  });
  TransportConfig cfg;
  // /bighead sends a 4000-byte field against this cap of 1024, and /bigbody sends 2000 bytes
  // against the body cap of 1000. /small stays under both.
  cfg.max_response_header_bytes = 1024;
  cfg.max_response_body_bytes = 1000;
  Client c(Transport::New(cfg));
  auto r1 = Get(srv.URL() + "/bighead");
  auto res1 = c.Do(base::Context(), r1);
  ASSERT_FALSE(res1);
  EXPECT_TRUE(base::Is(res1.error(), ErrResponseTooLarge)) << res1.error().text();

  auto r2 = Get(srv.URL() + "/bigbody");
  auto res2 = c.Do(base::Context(), r2);
  // The head is small enough, so Do succeeds; the body cap shows up only as an error while the
  // body is read.
  ASSERT_TRUE(res2);
  auto b = ReadAll(*res2->body);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrResponseTooLarge));

  auto r3 = Get(srv.URL() + "/small");
  auto res3 = c.Do(base::Context(), r3);
  ASSERT_TRUE(res3);
  EXPECT_EQ(Body(*res3), std::string(10, 'b'));
}

TEST(ClientTest, AStaleIdleConnectionIsRetriedForReplayableRequests) {
  base::ManualClock clock;
  ServerConfig scfg;
  scfg.idle_timeout = base::milliseconds(20);
  // Only the server runs on the manual clock. The transport keeps its default one, so its own idle
  // limit does not move when the test advances time.
  scfg.clock = &clock;
  scfg.handler = [](ResponseWriter& w, Request&) { (void)w.Write("fresh"); };
  httptest::Server srv(std::move(scfg));
  auto t = Transport::New();
  Client c(t);
  auto r1 = Get(srv.URL());
  auto res1 = c.Do(base::Context(), r1);
  ASSERT_TRUE(res1);
  EXPECT_EQ(Body(*res1), "fresh");
  // The server drops the idle connection.
  ASSERT_TRUE(clock.AwaitBlocked(1));
  // The idle wait must be armed before this step. A deadline set afterwards would count from the
  // advanced time and never pass, and the loop below would spin for ever.
  clock.Advance(base::milliseconds(20));
  while (srv.server().ConnCount() != 0) std::this_thread::sleep_for(base::microseconds(100));
  // The pool may still hold the connection the server closed. A GET without a body can be sent
  // again on a new one, so the caller should see an ordinary answer.
  auto r2 = Get(srv.URL());
  auto res2 = c.Do(base::Context(), r2);
  ASSERT_TRUE(res2) << res2.error().text();
  EXPECT_EQ(Body(*res2), "fresh");
}

TEST(ClientTest, ErrorsNameTheRequest) {
  base::ManualClock clock;
  // The clock stands still during the first request, so that one fails from its dial and not from
  // the 100 ms limit.
  Client c(Transport::New(), base::milliseconds(100), &clock);
  auto req = Get("http://127.0.0.1:1/x");
  auto res = c.Do(base::Context(), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("Get \"http://127.0.0.1:1/x\": "))
      << res.error().text();

  httptest::Server slow([](ResponseWriter&, Request& r) { r.ctx.WaitFor(base::seconds(5)); });
  auto req2 = Get(slow.URL() + "/");
  // Do blocks the test's own thread, so the clock has to be advanced from another.
  std::thread timeout([&] {
    EXPECT_TRUE(clock.AwaitBlocked(1));  // the client's time-out is armed
    clock.Advance(base::milliseconds(100));
  });
  auto res2 = c.Do(base::Context(), req2);
  timeout.join();
  ASSERT_FALSE(res2);
  // The error must keep its identity for base::Is as well as carry the explanatory text checked
  // next.
  EXPECT_TRUE(base::Is(res2.error(), base::ErrDeadlineExceeded));
  EXPECT_NE(res2.error().text().find("(Client.Timeout exceeded while awaiting headers)"),
            std::string::npos)
      << res2.error().text();
}

TEST(ClientTest, HTTPSThroughNetioTLS) {
  auto cert = netio::testing::SelfSigned({"localhost"}, {"127.0.0.1"});
  auto tls_cert = netio::TLSCertificate::FromPEM(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(tls_cert);
  ServerConfig scfg;
  scfg.handler = [](ResponseWriter& w, Request& r) { (void)w.Write("secure " + r.host); };
  httptest::Server srv(std::move(scfg), *tls_cert);

  TransportConfig cfg;
  // A self-signed certificate is its own root, so trusting its PEM is enough for the handshake to
  // verify.
  cfg.tls_config.trust_pem = cert.cert_pem;
  Client c(Transport::New(cfg));
  std::string url = srv.URL() + "/";
  for (int i = 0; i < 2; ++i) {
    auto req = Get(url);
    auto res = c.Do(base::Context(), req);
    ASSERT_TRUE(res) << res.error().text();
    // The handler echoes r.host, so this also checks that the client named the server by address
    // and port.
    EXPECT_EQ(Body(*res), "secure " + srv.Addr());
  }
  // Untrusted: the handshake fails.
  Client strict(Transport::New());
  // This client has no trust_pem and a separate pool, so it must do its own handshake and cannot
  // ride on the connection verified above.
  auto req = Get(url);
  EXPECT_FALSE(strict.Do(base::Context(), req));
}

}  // namespace
}  // namespace http
