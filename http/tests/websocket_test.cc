// The websocket client against a real websocket server on loopback, over
// kernel TCP and over TLS.
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "netio/kernel.h"
#include "netio/tests/test_cert.h"
#include "testing/http_test_server.h"
#include "testing/http_ws_echo.h"

namespace http {
namespace {

std::string WS(const httptest::Server& s, std::string path) {
  std::string u = s.URL();
  return (u.starts_with("https") ? "wss" + u.substr(5) : "ws" + u.substr(4)) + path;
}

TEST(WebSocketTest, MessagesBothWaysWithTheHandshakeHeaders) {
  httptest::WebSocketEcho echo;
  Header seen;
  echo.on_request = [&](const Request& r) { seen = r.header; };
  httptest::Server srv(echo.Handler());
  WebSocketConfig cfg;
  cfg.header.Set("Authorization", "Bearer t0ken");
  cfg.header.Set("User-Agent", "coravel");
  cfg.origin = srv.URL();
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/v1/watch?x=1"), cfg);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(seen.Get("Authorization"), "Bearer t0ken");
  EXPECT_EQ(seen.Get("User-Agent"), "coravel");
  EXPECT_EQ(seen.Get("Origin"), srv.URL());

  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "ping"));
  auto m = (*w)->ReadMessage();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, "ping");
  std::string bin("\x00\x01\xff", 3);
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kBinary, bin));
  m = (*w)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, bin);

  // The server closes: the next read carries its close frame.
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "close-me"));
  m = (*w)->ReadMessage();
  ASSERT_FALSE(m);
  const CloseFrame* f = base::As<CloseFrame>(m.error());
  ASSERT_NE(f, nullptr) << m.error().text();
  EXPECT_EQ(f->code, 1000);
  EXPECT_EQ(f->reason, "bye");
  // The close answer has gone out: no message may follow it.
  auto after = (*w)->WriteMessage(MessageType::kText, "after");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrWebSocketClosed)) << after.error().text();
}

TEST(WebSocketTest, MessagesOfEveryLengthFormRoundTrip) {
  httptest::WebSocketEcho echo;
  httptest::Server srv(echo.Handler());
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/"));
  ASSERT_TRUE(w);
  // The 7-bit, 16-bit and 64-bit payload lengths, at their edges.
  for (size_t n :
       {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{300000}}) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE((*w)->WriteMessage(MessageType::kBinary, data)) << n;
    auto m = (*w)->ReadMessage();
    ASSERT_TRUE(m) << n << ": " << m.error().text();
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_EQ(m->data, data) << n;
  }
}

TEST(WebSocketTest, ReadLimit) {
  httptest::WebSocketEcho echo;
  httptest::Server srv(echo.Handler());
  WebSocketConfig cfg;
  cfg.read_limit = 100;
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/"), cfg);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "big:100"));
  auto m = (*w)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 100u);
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "big:101"));
  m = (*w)->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrReadLimit)) << m.error().text();
}

// A frame whose header announces more than the read limit fails the read
// at once: nothing of it has come, and nothing of it is waited for.
TEST(WebSocketTest, AFrameOverTheReadLimitIsRefusedFromItsHeader) {
  httptest::WebSocketEcho echo;
  httptest::Server srv(echo.Handler());
  WebSocketConfig cfg;
  cfg.read_limit = 64 << 10;
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/"), cfg);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->SetReadDeadline(std::chrono::steady_clock::now() + base::seconds(10)));
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "frame:1048576:0"));
  auto m = (*w)->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrReadLimit)) << m.error().text();
}

// A write whose mask cannot be made random fails and sends nothing: the
// next message is the first the server sees.
TEST(WebSocketTest, AWriteWithoutRandomBytesForItsMaskFails) {
  httptest::WebSocketEcho echo;
  httptest::Server srv(echo.Handler());
  std::atomic<bool> broken{false};
  WebSocketConfig cfg;
  cfg.random = [&](std::span<unsigned char> mask) {
    if (broken) return false;
    for (auto& b : mask) b = 0x5a;
    return true;
  };
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/"), cfg);
  ASSERT_TRUE(w);
  broken = true;
  auto st = (*w)->WriteMessage(MessageType::kText, "unmasked");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "websocket: no random bytes for the frame mask");
  EXPECT_FALSE((*w)->Ping("p", base::seconds(1)));
  broken = false;
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "masked"));
  auto m = (*w)->ReadMessage();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "masked");
}

// The peer's close reason reaches the error text with its control bytes
// spelled out; the close frame itself carries it as sent.
TEST(WebSocketTest, ThePeersCloseReasonIsEscapedInTheErrorText) {
  httptest::WebSocketEcho echo;
  httptest::Server srv(echo.Handler());
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/"));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "close-with:gone\r\nERROR fake line\x1b[0m"));
  auto m = (*w)->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "websocket: close 1000: gone\\r\\nERROR fake line\\x1b[0m");
  const CloseFrame* f = base::As<CloseFrame>(m.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reason, "gone\r\nERROR fake line\x1b[0m");
}

TEST(WebSocketTest, PingWaitsForItsPong) {
  httptest::WebSocketEcho echo;
  httptest::Server srv(echo.Handler());
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/"));
  ASSERT_TRUE(w);
  // The reader loop on another thread sees the pong; a message that comes
  // meanwhile still reaches it.
  std::vector<std::string> read;
  std::thread reader([&] {
    for (;;) {
      auto m = (*w)->ReadMessage();
      if (!m) return;
      read.push_back(m->data);
    }
  });
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, "between"));
  auto p = (*w)->Ping("p1", base::seconds(5));
  EXPECT_TRUE(p) << p.error().text();
  EXPECT_TRUE((*w)->Ping("p2", base::seconds(5)));
  EXPECT_TRUE((*w)->Close());
  reader.join();
  EXPECT_EQ(read, std::vector<std::string>{"between"});

  // A server that answers nothing: the pong never comes.
  std::atomic<bool> go{false};
  httptest::WebSocketEcho stalled;
  stalled.stall_until = [&] { return go.load(); };
  httptest::Server quiet(stalled.Handler());
  base::ManualClock clock;
  WebSocketConfig cfg;
  cfg.close_wait = base::milliseconds(50);
  cfg.clock = &clock;
  auto q = WebSocket::Dial(base::Context(), WS(quiet, "/"), cfg);
  ASSERT_TRUE(q);
  std::thread qreader([&] { (void)(*q)->ReadMessage(); });
  std::thread waits([&] {
    // The pong wait, then Close's wait for the close frame that never comes.
    for (base::Duration d : {base::Duration(base::milliseconds(100)), cfg.close_wait}) {
      EXPECT_TRUE(clock.AwaitBlocked(1));
      clock.Advance(d);
    }
  });
  auto st = (*q)->Ping("p", base::milliseconds(100));
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_TRUE(base::Is(st.error(), ErrPongTimeout)) << st.error().text();
  }
  EXPECT_TRUE((*q)->Close());
  waits.join();
  qreader.join();
  go = true;
}

TEST(WebSocketTest, HandshakeTimeLimitAndRefusal) {
  // Takes the connection and never answers.
  auto l = *netio::Listen("tcp", "127.0.0.1:0");
  std::shared_ptr<netio::Conn> held;
  std::promise<void> accepted;
  std::thread acceptor([&] {
    auto c = l->Accept();
    if (c) held = *c;
    accepted.set_value();
  });
  base::ManualClock clock;
  WebSocketConfig cfg;
  cfg.handshake_timeout = base::milliseconds(100);
  cfg.clock = &clock;
  std::thread limit([&] {
    // The time limit runs out once the connection is made, so that what
    // times out is the unanswered handshake (and the acceptor is not left
    // waiting for a dial that gave up first).
    accepted.get_future().wait();
    EXPECT_TRUE(clock.AwaitBlocked(1));  // the handshake's time limit is armed
    clock.Advance(cfg.handshake_timeout);
  });
  auto w = WebSocket::Dial(base::Context(), "ws://" + l->LocalAddr().String() + "/", cfg);
  limit.join();
  acceptor.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrDeadlineExceeded)) << w.error().text();
  (void)l->Close();

  httptest::Server plain([](ResponseWriter& rw, Request&) { rw.WriteHeader(404); });
  auto bad = WebSocket::Dial(base::Context(), WS(plain, "/"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrBadHandshake));
  EXPECT_EQ(bad.error().text(), "websocket: bad handshake");

  EXPECT_FALSE(WebSocket::Dial(base::Context(), "ftp://127.0.0.1:1/"));
}

TEST(WebSocketTest, CloseSendsItsCodeWithOrWithoutAReader) {
  httptest::WebSocketEcho echo;
  httptest::Server srv(echo.Handler());
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/"));
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Close(kCloseNormal, "done"));
  EXPECT_TRUE((*w)->Close());  // later calls do nothing
  EXPECT_FALSE((*w)->WriteMessage(MessageType::kText, "x"));
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lk(echo.mu);
    if (echo.close_code) break;
  }
  std::this_thread::sleep_for(base::milliseconds(20));
  {
    std::lock_guard lk(echo.mu);
    EXPECT_EQ(echo.close_code, 1000);
    EXPECT_EQ(echo.close_reason, "done");
  }

  httptest::WebSocketEcho echo2;
  httptest::Server srv2(echo2.Handler());
  auto w2 = WebSocket::Dial(base::Context(), WS(srv2, "/"));
  ASSERT_TRUE(w2);
  base::Result<Message> got;
  std::thread reader([&] { got = (*w2)->ReadMessage(); });
  std::this_thread::sleep_for(base::milliseconds(20));
  EXPECT_TRUE((*w2)->Close(kCloseGoingAway, "rung changed"));
  reader.join();
  EXPECT_FALSE(got);
  std::this_thread::sleep_for(base::milliseconds(20));
  std::lock_guard lk(echo2.mu);
  EXPECT_EQ(echo2.close_code, 1001);
  EXPECT_EQ(echo2.close_reason, "rung changed");
}

TEST(WebSocketTest, OverTLS) {
  auto cert = netio::testing::SelfSigned({"localhost"}, {"127.0.0.1"});
  auto tls = *netio::TLSCertificate::FromPEM(cert.cert_pem, cert.key_pem);
  httptest::WebSocketEcho echo;
  ServerConfig cfg;
  cfg.handler = echo.Handler();
  httptest::Server srv(std::move(cfg), tls);
  WebSocketConfig wc;
  wc.tls.trust_pem = cert.cert_pem;
  auto w = WebSocket::Dial(base::Context(), WS(srv, "/relay?peer=a&self=b"), wc);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->WriteMessage(MessageType::kBinary, "over tls"));
  auto m = (*w)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "over tls");
  EXPECT_TRUE((*w)->Close());

  // Without the server's certificate in the trust store, the dial fails.
  EXPECT_FALSE(WebSocket::Dial(base::Context(), WS(srv, "/")));
}

}  // namespace
}  // namespace http
