// HTTP/2 on the server over TLS on loopback: curl as the real client, and
// a bare frame client (h2_frames.h) where a test needs to see or bend the
// protocol: flow control, the stream cap, GOAWAY, the head and idle limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/sync.h"
#include "http/server.h"
#include "http/tests/h2_frames.h"
#include "netio/kernel.h"
#include "netio/tests/test_cert.h"
#include "netio/tls.h"
#include "testing/scratch_dir.h"
#include "testing/shell.h"

namespace http {
namespace {

using h2test::Frame;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Folds stderr into the result, because curl prints its -v log there and the tests search that log
// for status lines and header fields.
std::string RunShell(const std::string& cmd) { return shelltest::Output(cmd + " 2>&1"); }

// A gate every waiter passes once it opens.
class Gate {
 public:
  // The gate never closes again, so a waiter that comes after Open passes at once.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still shut after d. The predicate covers both spurious wakeups
  // and an Open that came before the wait.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An http::Server on a TLS listener that offers "h2" then "http/1.1".
class H2Server {
 public:
  // Brings up listener, address and server before the thread starts, as the thread uses server_
  // and listener_ through this. Port 0 lets the kernel pick a free port, so the address is read
  // back from the listener.
  explicit H2Server(ServerConfig cfg) {
    auto pem = netio::testing::SelfSigned({"h2.test"}, {"127.0.0.1"});
    netio::TLSServerConfig tc;
    tc.certificate = *netio::TLSCertificate::FromPEM(pem.cert_pem, pem.key_pem);
    tc.alpn = {"h2", "http/1.1"};
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = netio::ListenTLS(*l, tc);
    addr_ = listener_->LocalAddr().text;
    server_ = std::make_unique<Server>(std::move(cfg));
    serving_ = std::thread([this] { (void)server_->Serve(listener_); });
  }
  explicit H2Server(Handler h) : H2Server(Config(std::move(h))) {}
  ~H2Server() {
    (void)server_->Close();
    // Serve has to return before the join can finish, which is why Close comes first. The members
    // the thread uses are destroyed after it has ended.
    serving_.join();
  }
  static ServerConfig Config(Handler h) {
    ServerConfig c;
    c.handler = std::move(h);
    return c;
  }
  std::string URL() const { return "https://" + addr_; }
  const std::string& Addr() const { return addr_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<netio::Listener> listener_;
  std::string addr_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

// Gives null when the dial fails, since ASSERT macros cannot be used in a function that returns a
// value; callers assert on the pointer. On success the preface and the client's SETTINGS have been
// written.
std::unique_ptr<h2test::Client> Connect(const H2Server& srv) {
  auto c = h2test::Client::Dial(srv.Addr());
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->Preface());
  return std::move(*c);
}

// The next frame that is not SETTINGS, PING or WINDOW_UPDATE.
base::Result<Frame> NextReal(h2test::Client& c) {
  // Skipped frames still pass through Next, which acknowledges SETTINGS and PINGs. With no read
  // deadline set this blocks until a frame of another type or an error comes.
  for (;;) {
    auto f = c.Next();
    if (!f) return f;
    if (f->type != h2test::kSettings && f->type != h2test::kPing &&
        f->type != h2test::kWindowUpdate) {
      return f;
    }
  }
}

// Reads the answer of one stream: its status and body.
struct Answer {
  std::string status, body;
  bool ended = false;
};
// Frames of other streams are dropped on the way, so an answer has to be read before a later call
// could skip past it. After a reset or a read error, ended stays false and the result holds what
// had arrived.
Answer ReadAnswer(h2test::Client& c, uint32_t stream) {
  Answer a;
  while (!a.ended) {
    auto f = NextReal(c);
    if (!f) break;
    if (f->stream != stream) continue;
    if (f->type == h2test::kHeaders) a.status = h2test::Client::Field(c.Decode(*f), ":status");
    if (f->type == h2test::kData) a.body += f->payload;
    if (f->type == h2test::kRstStream) break;
    // The end flag may sit on HEADERS, for an answer without a body, or on the last DATA frame.
    if (f->flags & h2test::kEndStream) a.ended = true;
  }
  return a;
}

TEST(H2, CurlGetsAnswersOverHTTP2AndHTTP11OnOneListener) {
  H2Server srv([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/hijack") {
      // HTTP/2 streams share one connection, so no handler can take it over; the error's text
      // becomes the body that the last request looks for.
      auto h = w.Hijack();
      w.WriteHeader(h ? 200 : 500);
      (void)w.Write(h ? std::string("taken") : h.error().text());
      return;
    }
    w.Header().Set("X-Proto", fmt::format("{}.{}", r.proto_major, r.proto_minor));
    // Fields of a connection, never sent on HTTP/2.
    w.Header().Set("Connection", "keep-alive");
    w.Header().Set("Keep-Alive", "timeout=5");
    w.Header().Set("Upgrade", "nothing");
    (void)w.Write(
        fmt::format("{} {} host={} q={}\n", r.method, r.url.path, r.host, r.url.raw_query));
  });
  const std::string curl = "curl -sS -k -v ";
  // The quotes keep the shell from treating the question mark as a pattern, and -k accepts the
  // self-signed certificate.
  std::string out = RunShell(curl + "--http2 '" + srv.URL() + "/a/b?q=1'");
  EXPECT_NE(out.find("< HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("< x-proto: 2.0"), std::string::npos) << out;
  EXPECT_NE(out.find("< content-length: "), std::string::npos) << out;
  EXPECT_EQ(out.find("< connection:"), std::string::npos) << out;
  EXPECT_EQ(out.find("< keep-alive:"), std::string::npos) << out;
  EXPECT_EQ(out.find("< upgrade:"), std::string::npos) << out;
  // The doubled q= is right: the first is the handler's label, the second belongs to the raw query
  // q=1. The host shows that the request's authority reached r.host.
  EXPECT_NE(out.find("GET /a/b host=" + srv.Addr() + " q=q=1\n"), std::string::npos) << out;

  // A client that offers only HTTP/1.1 is served HTTP/1.1 on the same door.
  out = RunShell(curl + "--http1.1 " + srv.URL() + "/one");
  EXPECT_NE(out.find("ALPN: server accepted http/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("< X-Proto: 1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /one host="), std::string::npos) << out;

  out = RunShell(curl + "--http2 " + srv.URL() + "/hijack");
  EXPECT_NE(out.find("< HTTP/2 500"), std::string::npos) << out;
  EXPECT_NE(out.find("http: Hijack is not possible on HTTP/2"), std::string::npos) << out;
}

// Handler and test compute the same running sum over the bytes. As each step multiplies by 31, the
// sum depends on order, so swapped or repeated pieces would show even where the length is right.
TEST(H2, PostBodyLargerThanTheWindowArrivesWhole) {
  H2Server srv([](ResponseWriter& w, Request& r) {
    size_t total = 0;
    uint64_t sum = 0;
    char buf[1000];  // small reads: the window opens bit by bit
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<uint8_t>(buf[i]);
      total += *n;
    }
    (void)w.Write(fmt::format("{} {} cl={}", total, sum, r.content_length));
  });
  scratch::Dir dir;
  std::string body;
  uint64_t sum = 0;
  // 1,048,699 bytes, far beyond HTTP/2's default window of 65,535, so the upload cannot finish
  // unless the server keeps giving window back.
  for (size_t i = 0; i < (1 << 20) + 123; ++i) {
    body.push_back(static_cast<char>('a' + (i * 7) % 26));
    sum = sum * 31 + static_cast<uint8_t>(body.back());
  }
  std::string path = dir.path().string() + "/body";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // curl opens it.
  std::ofstream(path) << body;
  std::string out =
      RunShell("curl -sS -k --http2 --data-binary @" + path + " " + srv.URL() + "/up");
  EXPECT_EQ(out, fmt::format("{} {} cl={}", body.size(), sum, body.size()));
}

TEST(H2, WindowOpensOnlyAsTheHandlerReads) {
  base::Notifier read_now;
  std::atomic<size_t> got{0};
  H2Server srv([&](ResponseWriter& w, Request& r) {
    // The handler holds off reading until the test has seen that the window stays shut.
    if (!read_now.WaitFor(r.ctx, base::seconds(10))) return;
    char buf[4096];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)w.Write(fmt::format("{}", got.load()));
  });
  auto c = Connect(srv);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "POST", "/up", /*end_stream=*/false));
  // The whole initial window of the stream (in frames of the default
  // largest size), unread by the handler.
  for (size_t sent = 0; sent < 65535; sent += 16384) {
    // Four frames: three of 16,384 bytes and a last one of 65,535 - 49,152 = 16,383, which uses up
    // the window exactly.
    ASSERT_TRUE(
        c->Send(h2test::kData, 0, 1, std::string(std::min<size_t>(16384, 65535 - sent), 'x')));
  }
  // Silence can only be observed by a limit on the wait, so the deadline turns the blocking read
  // into an error that ends the loop.
  ASSERT_TRUE(c->conn().SetReadDeadline(steady_clock::now() + milliseconds(300)));
  for (;;) {
    auto f = c->Next();
    if (!f) break;  // the deadline: nothing more came
    // Updates for stream 0 open the connection's window and are allowed here; just those for
    // stream 1 would mean the server did not wait for the handler.
    EXPECT_FALSE(f->type == h2test::kWindowUpdate && f->stream == 1)
        << "the window opened before the handler read";
  }
  // The deadline has passed by now and would fail the reads below.
  ASSERT_TRUE(c->conn().SetReadDeadline(netio::kNoDeadline));
  read_now.Notify();
  uint32_t opened = 0;
  // The window may come back in several pieces, so the increments are added up until the full
  // 65,535 bytes are returned.
  while (opened < 65535) {
    auto f = c->Next();
    ASSERT_TRUE(f) << f.error().text();
    if (f->type == h2test::kWindowUpdate && f->stream == 1) opened += f->U32(0);
  }
  // Sent once the window is open again; 65,535 + 1,000 gives the 66,535 the handler reports.
  ASSERT_TRUE(c->Send(h2test::kData, h2test::kEndStream, 1, std::string(1000, 'y')));
  Answer a = ReadAnswer(*c, 1);
  EXPECT_EQ(a.status, "200");
  EXPECT_EQ(a.body, "66535");
}

TEST(H2, StreamsOfOneConnectionRunAtOnce) {
  constexpr int kStreams = 4;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  H2Server srv([&](ResponseWriter& w, Request& r) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    // Each handler waits until four are inside. If streams were served one after another, the
    // first would time out and print together=false. The count never falls, so a handler that
    // wakes late still passes.
    bool together = cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside >= kStreams; });
    lk.unlock();
    (void)w.Write(fmt::format("{} together={} from={}\n", r.url.path, together, r.remote_addr));
  });
  std::string cmd = "curl -sS -k --http2 --parallel --parallel-max 8 -v";
  for (int i = 0; i < kStreams; ++i) cmd += fmt::format(" {}/s{}", srv.URL(), i);
  std::string out = RunShell(cmd);
  std::set<std::string> from;
  for (int i = 0; i < kStreams; ++i) {
    auto at = out.find(fmt::format("/s{} together=true from=", i));
    ASSERT_NE(at, std::string::npos) << out;
    // The search starts at this stream's own line and skips the five characters of "from=",
    // leaving the client address. Equal addresses collapse in the set, so size 1 means one shared
    // connection.
    auto start = out.find("from=", at) + 5;
    from.insert(out.substr(start, out.find('\n', start) - start));
  }
  EXPECT_EQ(from.size(), 1u) << "every stream on one connection:\n" << out;
}

TEST(H2, StreamedAnswerArrivesEventByEvent) {
  base::Notifier next;
  H2Server srv([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    for (int i = 1; i <= 3; ++i) {
      (void)w.Write(fmt::format("data: event {}\n\n", i));
      (void)w.Flush();
      // Holds back events 2 and 3 until the one before has reached the test; an answer buffered to
      // its end would time out here and lose events.
      if (i < 3 && !next.WaitFor(r.ctx, base::seconds(10))) return;
    }
  });
  // Read through a pipe while curl runs, with -N so that curl does not buffer its own output.
  FILE* f = popen(("curl -sS -k --http2 -N " + srv.URL() + "/events").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  std::vector<std::string> events;
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    if (l.starts_with("data: ")) {
      events.push_back(l);
      next.Notify();  // the next event is written once this one arrived
    }
  }
  EXPECT_EQ(pclose(f), 0);
  EXPECT_EQ(events,
            (std::vector<std::string>{"data: event 1\n", "data: event 2\n", "data: event 3\n"}));
}

TEST(H2, SlowClientsAreCutAtTheHeadLimit) {
  ServerConfig cfg = H2Server::Config([](ResponseWriter& w, Request&) { (void)w.Write("late"); });
  cfg.read_header_timeout = milliseconds(300);
  H2Server srv(std::move(cfg));
  // The client stalls at three points: after the TCP connect, after the TLS handshake, and after
  // the preface without a request. The same limit has to cover each of them.
  enum { kNoHandshake, kNoPreface, kNoHeaders };
  for (int stage : {kNoHandshake, kNoPreface, kNoHeaders}) {
    SCOPED_TRACE(stage);
    auto t0 = steady_clock::now();
    std::shared_ptr<netio::Conn> conn;
    std::unique_ptr<h2test::Client> client;
    if (stage == kNoHandshake) {
      auto raw = netio::Dial(base::Context(), "tcp", srv.Addr());
      ASSERT_TRUE(raw);
      conn = *raw;
    } else {
      auto c = h2test::Client::Dial(srv.Addr());
      ASSERT_TRUE(c);
      client = std::move(*c);
      if (stage == kNoHeaders) {
        ASSERT_TRUE(client->Preface());
      }
    }
    netio::Conn& cn = conn ? *conn : client->conn();
    // Longer than the server's limit, so a timeout here means the server failed to cut the client.
    // A clean end or any other read error counts as being cut.
    ASSERT_TRUE(cn.SetReadDeadline(steady_clock::now() + std::chrono::seconds(5)));
    char buf[4096];
    base::Result<size_t> n;
    do {
      n = cn.Read(buf, sizeof buf);  // the server's SETTINGS, then the end
    } while (n && *n > 0);
    auto took = steady_clock::now() - t0;
    EXPECT_FALSE(!n && base::Is(n.error(), netio::ErrTimeout)) << "the server kept it open";
    // The clock starts before the dial. The lower bound, a little under the 300 ms limit, catches
    // a server that hangs up at once; the upper one leaves room for a slow machine.
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

TEST(H2, IdleConnectionGetsGoAwayAndCloses) {
  ServerConfig cfg = H2Server::Config([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  cfg.idle_timeout = milliseconds(300);
  H2Server srv(std::move(cfg));
  auto c = Connect(srv);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "GET", "/"));
  EXPECT_EQ(ReadAnswer(*c, 1).body, "ok");
  auto t0 = steady_clock::now();
  auto f = NextReal(*c);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->type, h2test::kGoAway);
  // A GOAWAY payload starts with the last stream id in bytes 0 to 3, followed by the error code in
  // bytes 4 to 7.
  EXPECT_EQ(f->U32(0), 1u) << "last stream id";
  EXPECT_EQ(f->U32(4), 0u) << "NO_ERROR";
  // The server may start its idle clock before the client has read the answer, so the measured
  // time can fall a little short of 300 ms.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(200));
  EXPECT_FALSE(c->Next()) << "then the connection ends";
}

TEST(H2, StreamsBeyondTheCapAreRefused) {
  Gate release;
  // Handlers running, in all and on each connection, and the most seen
  // on one connection.
  std::atomic<int> inside{0}, most{0};
  std::mutex mu;
  // Keyed by the client's address, which tells connections open at the same time apart.
  std::map<std::string, int> per_conn;
  ServerConfig cfg = H2Server::Config([&](ResponseWriter& w, Request& r) {
    ++inside;
    {
      std::lock_guard lk(mu);
      // Count and maximum change under one lock, so no peak is lost between handlers; most is
      // atomic because the test reads it without the lock.
      most = std::max(most.load(), ++per_conn[r.remote_addr]);
    }
    if (r.url.path == "/hold") {
      (void)release.Wait(milliseconds(10000));
    } else {
      std::this_thread::sleep_for(milliseconds(100));  // long enough to overlap
    }
    {
      std::lock_guard lk(mu);
      --per_conn[r.remote_addr];
    }
    // Both counts drop before the answer is written, so a client that has read the answer never
    // finds this handler still counted.
    --inside;
    (void)w.Write("done " + r.url.path);
  });
  cfg.max_concurrent_streams = 2;
  H2Server srv(std::move(cfg));

  auto c = Connect(srv);
  ASSERT_TRUE(c);
  // Uses Next, because NextReal would skip the SETTINGS frame wanted here.
  auto settings = c->Next();
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->type, h2test::kSettings);
  bool announced = false;
  // Each setting takes six bytes, a 16-bit id and a 32-bit value, both big-endian. The low bytes
  // sit at offsets 1 and 5, so a cap of 2 ends in the byte 2.
  for (size_t off = 0; off + 6 <= settings->payload.size(); off += 6) {
    if (settings->payload[off + 1] == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
      announced = (static_cast<uint8_t>(settings->payload[off + 5]) == 2);
    }
  }
  EXPECT_TRUE(announced);
  // A client that gives up on a stream does not free its handler's
  // thread: the handler still runs, so it still counts against the cap.
  ASSERT_TRUE(c->Request(1, "GET", "/hold"));
  // The length is given because the code begins with zero bytes, at which a plain C string would
  // end.
  ASSERT_TRUE(c->Send(h2test::kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));  // CANCEL
  ASSERT_TRUE(c->Request(3, "GET", "/hold"));
  ASSERT_TRUE(c->Request(5, "GET", "/hold"));
  // Streams 1 and 3 fill the cap of 2, although 1 was reset, so it is stream 5 that gets refused.
  auto f = NextReal(*c);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->type, h2test::kRstStream);
  EXPECT_EQ(f->stream, 5u);
  EXPECT_EQ(f->U32(0), static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  // Polls for up to about two seconds, as handlers start and end on their own time, and returns
  // the last count so that a failed check shows it.
  auto settle = [&](int want) {
    for (int i = 0; i < 200 && inside.load() != want; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    return inside.load();
  };
  // Waits until both held handlers are in before the gate opens.
  EXPECT_EQ(settle(2), 2);
  release.Open();
  EXPECT_EQ(ReadAnswer(*c, 3).body, "done /hold");
  c.reset();

  // A client that ignores the announced cap breaks the protocol: its
  // stream beyond it is never served.
  ASSERT_EQ(settle(0), 0);
  // Reset once no handler is left, so the peak measured next belongs to the new connection alone.
  most = 0;
  c = Connect(srv);
  ASSERT_TRUE(c);
  for (uint32_t id : {1u, 3u, 5u}) ASSERT_TRUE(c->Request(id, "GET", "/p"));
  std::set<uint32_t> answered;
  for (;;) {
    auto g = NextReal(*c);
    if (!g) break;
    // Either reaction to the excess stream is accepted: a reset of the stream or the end of the
    // whole connection. The loop may stop before streams 1 and 3 have answered, so nothing is
    // asserted about them.
    if (g->type == h2test::kRstStream || g->type == h2test::kGoAway) break;
    if (g->type == h2test::kData && (g->flags & h2test::kEndStream)) answered.insert(g->stream);
  }
  EXPECT_EQ(answered.count(5), 0u);
  EXPECT_LE(most.load(), 2);
  c.reset();

  // curl keeps to the cap: five requests, at most two at once on one
  // connection (it opens another for the rest).
  ASSERT_EQ(settle(0), 0);
  most = 0;
  std::string cmd = "curl -sS -k --http2 --parallel --parallel-max 5";
  for (int i = 0; i < 5; ++i) cmd += fmt::format(" {}/p{}", srv.URL(), i);
  std::string out = RunShell(cmd);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(out.find(fmt::format("done /p{}", i)), std::string::npos) << out;
  }
  EXPECT_LE(most.load(), 2);
}

TEST(H2, OversizedHeadIsAnswered431) {
  ServerConfig cfg = H2Server::Config([](ResponseWriter& w, Request&) { (void)w.Write("ran"); });
  cfg.max_header_bytes = 1024;
  H2Server srv(std::move(cfg));
  auto c = Connect(srv);
  ASSERT_TRUE(c);
  // The 2,000-byte value alone exceeds the 1,024-byte limit.
  ASSERT_TRUE(c->Request(1, "GET", "/", true, {{"x-big", std::string(2000, 'b')}}));
  Answer a = ReadAnswer(*c, 1);
  EXPECT_EQ(a.status, "431");
  // Client streams take odd, rising ids, so the next request is 3. Its answer shows that the
  // refusal cost one stream and not the connection.
  ASSERT_TRUE(c->Request(3, "GET", "/", true, {{"x-small", "s"}}));
  EXPECT_EQ(ReadAnswer(*c, 3).body, "ran") << "the connection goes on";
}

TEST(H2, ShutdownSendsGoAwayAndLetsTheRunningStreamFinish) {
  base::Notifier entered, release;
  H2Server srv([&](ResponseWriter& w, Request& r) {
    entered.Notify();
    (void)release.WaitFor(r.ctx, base::seconds(10));
    (void)w.Write("finished");
  });
  auto c = Connect(srv);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "GET", "/slow"));
  // Without this wait the shutdown could begin before the request is being served, and there would
  // be no running stream to let finish.
  ASSERT_TRUE(entered.WaitFor(base::Context(), base::seconds(10)));

  base::Status shut;
  // Shutdown waits for the running stream, so it needs its own thread while the test reads GOAWAY
  // and then releases the handler.
  std::thread stopper([&] {
    // What a draining door does: keep-alives off, then a graceful shutdown.
    srv.server().SetKeepAlivesEnabled(false);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(10));
    shut = srv.server().Shutdown(ctx);
    cancel();
  });
  auto f = NextReal(*c);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->type, h2test::kGoAway);
  EXPECT_EQ(f->U32(0), 1u) << "the running stream is within the last stream id";
  // Released after GOAWAY has been read, which proves that the notice went out while the stream
  // was still running.
  release.Notify();
  Answer a = ReadAnswer(*c, 1);
  EXPECT_EQ(a.status, "200");
  EXPECT_EQ(a.body, "finished");
  EXPECT_TRUE(a.ended);
  for (;;) {
    auto g = c->Next();
    if (!g) break;  // the server closes the connection once the stream is done
  }
  // The join comes before shut is read, as the other thread writes it without a lock.
  stopper.join();
  EXPECT_TRUE(shut) << shut.error().text();
  EXPECT_EQ(srv.server().ConnThreads(), 0u);
}

}  // namespace
}  // namespace http
