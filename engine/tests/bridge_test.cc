// Bridges, peer proxies, guards, the stamped ingress and the demand hook on
// kernel loopback: 127.0.0.2 and 127.0.0.3 stand in for peers' overlay
// addresses, and the proxies' overlay dials go to kernel sockets there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "engine/doors/bridge.h"
#include "engine/doors/demand.h"
#include "engine/doors/ingress.h"
#include "engine/doors/listeners.h"
#include "engine/doors/peer_proxies.h"
#include "engine/doors/stamp.h"
#include "http/server.h"
#include "netio/kernel.h"
#include "testing/http_test_server.h"
#include "testing/shell.h"
#include "upstream/lane.h"

namespace engine {
namespace {

// A kernel TCP connection from a bound source address.
std::shared_ptr<netio::Conn> DialFrom(const std::string& src, const std::string& to) {
  auto ap = base::AddrPort::Parse(to);
  EXPECT_TRUE(ap);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port in s stays zero, so bind fixes only the source address and the kernel picks a free
  // port. Several callers can then come from one address at once.
  sockaddr_in s{};
  s.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &s.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  sockaddr_storage d{};
  unsigned len = ap->ToSockaddr(&d);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&d), len), 0);
  auto c = netio::KernelConn::Adopt(fd, "tcp");
  EXPECT_TRUE(c);
  return *c;
}

// Collects bytes until the stream ends or a read fails, and treats the two alike: an empty result
// says only that no byte came before the connection ended. It blocks for as long as the far side
// keeps its sending half open.
std::string ReadAll(netio::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Overlay dials and listens on kernel loopback.
OverlayNet KernelNet() {
  OverlayNet n;
  // The context is passed on to the kernel dial, so a deadline or cancel set on it by the bridge
  // reaches a dial still under way.
  n.dial = [](const base::Context& ctx, const base::AddrPort& to) {
    return netio::Dial(ctx, "tcp", to.String());
  };
  n.listen = [](const base::AddrPort& at) { return netio::Listen("tcp", at.String()); };
  return n;
}

// The address goes in twice, as text in the config and parsed in overlayIP. The text must be a
// valid address, because the parse result is dereferenced directly.
PeerEntry Entry(std::string id, std::string ip, int backend) {
  PeerEntry e;
  e.config.DeviceID = std::move(id);
  e.config.OverlayIP = ip;
  e.config.BackendPort = backend;
  e.overlayIP = *base::IPAddr::Parse(ip);
  return e;
}

// A log sink that may be written from the bridge's threads while the test reads it. The logger
// holds a pointer to this object, so it has to outlive whatever logs through it; the tests that
// hand it to a bridge declare it before the bridge.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LineLogger logger() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  // Returns a copy, so a test can walk the lines without the lock while more are being logged.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// An echo service on a kernel listener: reads to the end, then answers
// with what it read (so a half-close must travel for the answer to come).
class EchoAfterEOF {
 public:
  // With port 0 in the address the kernel picks the port, so the real one is read back from the
  // listener. One task accepts, and each connection gets a task of its own, so an open caller does
  // not hold up the next.
  explicit EchoAfterEOF(const std::string& at) {
    l_ = *netio::Listen("tcp", at);
    port_ = base::AddrPort::Parse(l_->LocalAddr().String())->port();
    tasks_.Go([this] {
      for (;;) {
        auto c = l_->Accept();
        // A failed Accept ends the accepting task. The destructor relies on this: it closes the
        // listener to bring that failure about.
        if (!c) return;
        tasks_.Go([c = *c] {
          std::string got = ReadAll(*c);
          (void)c->Write(got);
          (void)c->Close();
        });
      }
    });
  }
  ~EchoAfterEOF() {
    (void)l_->Close();
    // The wait must follow the close, or the accepting task would never end. It also waits for
    // each connection's ReadAll, so callers must have closed or half-closed their side by now.
    tasks_.Wait();
  }
  int port() const { return port_; }

 private:
  std::shared_ptr<netio::Listener> l_;
  int port_ = 0;
  base::TaskGroup tasks_;
};

// Lets a test start a bridge and check the start in one expression. A failed start is reported
// here with its error text and gives null, so the test does not go on with an error result.
std::shared_ptr<TcpBridge> Started(base::Result<std::shared_ptr<TcpBridge>> b) {
  EXPECT_TRUE(b) << b.error().text();
  return b ? *b : nullptr;
}

// Waits (in real time, bounded) until pred holds.
template <typename Pred>
bool Eventually(Pred pred) {
  // Up to 10000 sleeps of 1 ms, so a condition that never holds costs at least ten seconds before
  // the failure. The condition is asked once more for the return value, so it must stay true once
  // it has become true.
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(base::milliseconds(1));
  return pred();
}

TEST(StablePorts, AreTheHashOfTheDeviceIdAndPort) {
  // The ports are written out as numbers and not computed, so a change to the hash or to the range
  // it maps into fails here even while the functions still agree with one another.
  EXPECT_EQ(StableProxyPort("dev-0123456789ab"), 24347);
  EXPECT_EQ(PreferredProxyPort("dev-0123456789ab"), 24347);
  EXPECT_EQ(StableIngressProxyPort("dev-0123456789ab", 8080), 14236);
}

TEST(PeerProxy, CarriesAHalfCloseEndToEndAndRaisesTheDemandNotice) {
  EchoAfterEOF echo("127.0.0.2:0");
  std::vector<std::string> noticed;
  std::mutex mu;
  // The lock is there because the notice may be called on a thread of the proxy's while the test's
  // own thread goes on.
  auto notice = [&](const std::string& id) {
    std::lock_guard lk(mu);
    noticed.push_back(id);
  };
  Lines log;
  // The second argument is the port the proxy had before; 0 means none. The port it really got is
  // read back through localPort, since the stable one may be taken.
  auto b = startPeerProxy(KernelNet(), 0, log.logger(), nullptr, notice,
                          Entry("dev-0000000000aa", "127.0.0.2", echo.port()));
  ASSERT_TRUE(b) << b.error().text();
  auto c = *netio::Dial(base::Context::Background(), "tcp",
                        fmt::format("127.0.0.1:{}", (*b)->localPort()));
  ASSERT_TRUE(c->Write("hello through the bridge"));
  // The echo answers only after it has read to the end. If the proxy kept this half-close to
  // itself, the echo would go on reading and ReadAll below would not return.
  ASSERT_TRUE(netio::HalfClose(c));
  EXPECT_EQ(ReadAll(*c), "hello through the bridge");
  (void)c->Close();
  {
    std::lock_guard lk(mu);
    // The whole list is compared: one connection gives exactly one notice, and it carries the
    // device ID, not the address.
    EXPECT_EQ(noticed, std::vector<std::string>{"dev-0000000000aa"});
  }
  EXPECT_EQ((*b)->what(), "peer dev-0000000000aa");
  EXPECT_TRUE((*b)->cut());
}

TEST(PeerProxy, KeepsItsPreviousPortAndFallsBackWhenTheStableOneIsTaken) {
  const std::string id = "dev-0000000000ab";
  // Occupies the stable port for the first half of the test, so the first proxy is forced onto
  // another one.
  auto holder = netio::Listen("tcp", fmt::format("127.0.0.1:{}", StableProxyPort(id)));
  ASSERT_TRUE(holder) << "the stable port is in use on this machine";
  // Backend port 9 is never dialled: this test only looks at the local ports and connects to none
  // of the proxies.
  auto e = Entry(id, "127.0.0.2", 9);
  auto first = startPeerProxy(KernelNet(), 0, nullptr, nullptr, nullptr, e);
  ASSERT_TRUE(first);
  int port = (*first)->localPort();
  EXPECT_NE(port, StableProxyPort(id));
  EXPECT_GT(port, 0);
  // The cut has to free the port before the next start asks for the same one, or that start could
  // not bind it.
  ASSERT_TRUE((*first)->cut());
  // The port of the first proxy is handed back as the previous port, and the new proxy must take
  // it again, so local callers can keep using the address they know.
  auto again = startPeerProxy(KernelNet(), port, nullptr, nullptr, nullptr, e);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->localPort(), port);
  (void)(*again)->cut();
  (void)(*holder)->Close();
  // The holder is closed and no previous port is given, so the proxy now gets the port derived
  // from the device ID.
  auto stable = startPeerProxy(KernelNet(), 0, nullptr, nullptr, nullptr, e);
  ASSERT_TRUE(stable);
  EXPECT_EQ((*stable)->localPort(), StableProxyPort(id));
  // The proxy above is still listening. The ingress port is derived from the device ID and the
  // port 8080 together, so the two can run side by side for one peer.
  auto ingress = startPeerIngressProxy(KernelNet(), 8080, 0, nullptr, nullptr, e);
  ASSERT_TRUE(ingress);
  EXPECT_EQ((*ingress)->localPort(), StableIngressProxyPort(id, 8080));
  EXPECT_EQ((*ingress)->what(), "peer dev-0000000000ab port 8080");
}

TEST(PeerProxy, AnUnreachedPeerGivesCurlA502AndOthersADisconnect) {
  base::ManualClock clock;
  BridgeTimings t;
  t.clock = &clock;
  // Port 1 on 127.0.0.2: nothing listens.
  auto b = startPeerProxy(KernelNet(), 0, nullptr, nullptr, nullptr,
                          Entry("dev-0000000000ac", "127.0.0.2", 1), t);
  ASSERT_TRUE(b);

  // A caller that sends no request is closed once the wait for one ends.
  auto raw = *netio::Dial(base::Context::Background(), "tcp",
                          fmt::format("127.0.0.1:{}", (*b)->localPort()));
  ASSERT_TRUE(raw->Write("not http at all\n"));
  // Both waits must be on the clock before it moves. Were it advanced earlier, a wait that began
  // afterwards would count from the new time and would not end, and the read below would hang.
  ASSERT_TRUE(clock.AwaitBlocked(2)) << "the flow's dial time-out and the wait for a request";
  clock.Advance(t.unreached);
  // The caller's bytes were no HTTP request, so there is nothing to answer: the connection ends
  // without an error page being written into some other protocol.
  EXPECT_EQ(ReadAll(*raw), "");

  // The clock stands still from here: curl's request ends the wait.
  std::string out = shelltest::Output(
      fmt::format("curl -s -i --max-time 10 http://127.0.0.1:{}/x", (*b)->localPort()));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << out;
  EXPECT_NE(out.find("X-Zelt-Upstream-Outcome: not-sent\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << out;
  // The local caller is told the cause in full, with the peer's ID, the address dialled and the
  // dial error. The ingress tests further down check the opposite for callers from the overlay.
  EXPECT_NE(
      out.find(
          "\r\n\r\ncannot reach peer dev-0000000000ac: 127.0.0.2:1: dial tcp 127.0.0.2:1: connect: "
          "connection refused\n"),
      std::string::npos)
      << out;
}

// A backend that answers "GET /now" at once and "GET /held" once the test
// releases it, keeping the connection alive.
class HeldHTTP {
 public:
  // A held request counts itself before it waits, so a test that sees the count knows the request
  // has reached the backend. Other paths skip the wait, and after Release so does /held.
  HeldHTTP()
      : srv_([this](http::ResponseWriter& w, http::Request& r) {
          if (r.url.path == "/held") {
            std::unique_lock lk(mu_);
            ++held_;
            cv_.notify_all();
            cv_.wait(lk, [&] { return released_; });
          }
          (void)w.Write("done");
        }) {}
  // Lets any held handler go before srv_ is destroyed. Destroying the server joins its handlers,
  // and one still waiting for the release would block that for good.
  ~HeldHTTP() { Release(); }
  int port() const { return srv_.Port(); }
  // Waits until a held request has come.
  bool AwaitHeld() {
    std::unique_lock lk(mu_);
    // held_ is never lowered, so this shows only that some held request has come since the start;
    // it cannot be used to wait for a second one.
    return cv_.wait_for(lk, base::seconds(10), [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards held_, released_
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  httptest::Server srv_;  // last: its handlers are joined before the rest goes
};

// Sends one request and reads until the body "done" shows up, without parsing the response. The
// connection is left open for reuse. If it ends first, the bytes so far are returned, so callers
// look for "done" in the result. The path is given without its leading slash.
std::string Exchange(netio::Conn& c, std::string_view path) {
  (void)c.Write(fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n\r\n", path));
  std::string got;
  char buf[1024];
  while (got.find("done") == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// A bridge to the held backend on a manual clock. The drain runs on a
// thread of its own while the test moves the clock a drain tick at a time.
class BridgeDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten ticks make up the quiet time, so the tests can stop one tick short of it (180 ms) and
    // then step exactly onto it (200 ms).
    t_.quiet = base::milliseconds(200);
    t_.tick = base::milliseconds(20);
    t_.clock = &clock_;
    auto l = *netio::Listen("tcp", "127.0.0.1:0");
    int port = base::AddrPort::Parse(l->LocalAddr().String())->port();
    std::string target = fmt::format("127.0.0.1:{}", backend_.port());
    // The dial function keeps its own copy of the target, because it is called long after SetUp
    // has returned.
    b_ = Started(startHTTPBridge(
        "this device's backend", l, port, nullptr,
        [target](const base::Context& ctx, const std::shared_ptr<netio::Conn>&) {
          return netio::Dial(ctx, "tcp", target);
        },
        t_));
    addr_ = fmt::format("127.0.0.1:{}", port);
  }
  void TearDown() override {
    // A failed ASSERT can leave a test before it joins the drain. Destroying a joinable thread
    // ends the process, and the thread still uses the bridge and the clock, so the drain is
    // cancelled and joined here first.
    if (drainer_.joinable()) {
      endDrain_();
      drainer_.join();
    }
  }

  // Starts the drain; with a window, its context ends that long from now
  // on the clock.
  void StartDrain(base::Duration window = {}) {
    // A zero window gives a context without a deadline. Only a positive window puts one more
    // waiter on the clock, which the tests then have to count among the others.
    auto [ctx, cancel] = window > base::Duration::zero()
                             ? base::WithTimeout(base::Context::Background(), window, clock_)
                             : base::WithCancel(base::Context::Background());
    endDrain_ = cancel;
    // Taken before the thread starts. The clock moves only when the test moves it, so the
    // durations measured from here are exact and do not depend on how the thread is scheduled.
    drainStart_ = clock_.Now();
    drainer_ = std::thread([this, ctx] {
      EXPECT_TRUE(b_->Drain(ctx));
      // drainEnd_ is a plain field and may be read only after the join. drained_ is atomic because
      // tests look at it while the drain is still running.
      drainEnd_ = clock_.Now();
      drained_ = true;
    });
  }
  // Waits until the drain waits for its next pass beside the others that
  // wait on the clock (each flow's dial time-out, the window).
  bool Parked(size_t others) { return clock_.AwaitBlocked(others + 1); }
  // Moves the clock by d, a tick at a time, each once the drain is parked.
  void Step(base::Duration d, size_t others) {
    // Moves in whole ticks: 280 ms at 20 ms a tick makes 14 advances. After the last one the drain
    // may still be in its pass, so tests call Parked again before they check anything.
    for (base::Duration moved{}; moved < d; moved += t_.tick) {
      // A failed ASSERT here returns from Step only; the calling test goes on to its next line.
      ASSERT_TRUE(Parked(others));
      clock_.Advance(t_.tick);
    }
  }
  // Waits for the drain to return; how long it took on the clock.
  base::Duration JoinDrain() {
    drainer_.join();
    return drainEnd_ - drainStart_;
  }
  // Waits until the bridge has no flow left.
  bool FlowsGone() {
    // Polls in real time, since the end of a flow is not something the test can wait for on the
    // manual clock. It gives up after 10000 sleeps of 1 ms.
    for (int i = 0; i < 10000 && b_->liveCount() > 0; ++i)
      std::this_thread::sleep_for(base::milliseconds(1));
    return b_->liveCount() == 0;
  }

  // Members are destroyed from the last to the first, so the bridge goes before the backend it
  // dials and before the clock its timings point to. Keep clock_ and backend_ above b_.
  base::ManualClock clock_;
  HeldHTTP backend_;
  BridgeTimings t_;
  std::shared_ptr<TcpBridge> b_;
  std::string addr_;
  std::thread drainer_;
  base::CancelFunc endDrain_;
  base::SteadyTime drainStart_, drainEnd_;
  std::atomic<bool> drained_{false};
};

TEST_F(BridgeDrain, EndsAnIdleKeptAliveFlowAtTheFirstPass) {
  auto c = *netio::Dial(base::Context::Background(), "tcp", addr_);
  ASSERT_NE(Exchange(*c, "now").find("done"), std::string::npos);
  // 250 ms against a quiet time of 200 ms: the flow has been idle long enough before the drain
  // begins. The count checked next shows that being idle does not end a flow while nobody drains.
  clock_.Advance(t_.quiet + base::milliseconds(50));
  EXPECT_EQ(b_->liveCount(), 1u);
  StartDrain();
  EXPECT_EQ(ReadAll(*c), "") << "an idle flow waits for nothing: it ends before the clock moves";
  ASSERT_TRUE(FlowsGone());
  // With the flow gone its time-out has left the clock, so the drain is the only waiter. One more
  // tick lets it find no flow and return, which bounds the whole drain at 20 ms.
  ASSERT_TRUE(Parked(0));
  clock_.Advance(t_.tick);
  EXPECT_LE(JoinDrain(), t_.tick);
  EXPECT_EQ(b_->liveCount(), 0u);
}

TEST_F(BridgeDrain, KeepsAFlowThatOwesAnAnswerUntilTheAnswerAndQuiet) {
  auto c = *netio::Dial(base::Context::Background(), "tcp", addr_);
  std::string got;
  // The exchange blocks until the backend is released, so it needs its own thread. The answer in
  // got may be read only after that thread is joined.
  std::thread asker([&] { got = Exchange(*c, "held"); });
  ASSERT_TRUE(backend_.AwaitHeld());
  StartDrain();
  // 600 ms in 30 ticks, three times the quiet time. The one other waiter is the flow's dial
  // time-out.
  Step(t_.quiet * 3, 1);
  ASSERT_TRUE(Parked(1));
  EXPECT_EQ(b_->liveCount(), 1u) << "long past the quiet time, the flow still owes its answer";
  EXPECT_FALSE(drained_);

  backend_.Release();
  asker.join();
  EXPECT_NE(got.find("done"), std::string::npos) << "the answer came through the drain";
  // The clock has not moved since the release, so this is the exact time of the answer, from which
  // the quiet time is counted.
  base::SteadyTime answered = clock_.Now();
  // Nine ticks take the clock to 180 ms after the answer, one tick short of the quiet time.
  // Waiting for the drain to park makes sure the pass at 180 ms is over before the flow is
  // checked.
  Step(t_.quiet - t_.tick, 1);
  ASSERT_TRUE(Parked(1));
  EXPECT_EQ(b_->liveCount(), 1u) << "the answered flow waits out the quiet time";
  EXPECT_FALSE(drained_);
  // The tenth tick reaches 200 ms and the pass ends the flow. The drain needs one further tick to
  // see that none is left, hence the bound of 220 ms below.
  clock_.Advance(t_.tick);
  ASSERT_TRUE(FlowsGone());
  ASSERT_TRUE(Parked(0));
  clock_.Advance(t_.tick);
  JoinDrain();
  EXPECT_LE(drainEnd_ - answered, t_.quiet + t_.tick)
      << "ended at the first pass after the quiet time";
}

TEST_F(BridgeDrain, CutsWhatIsLeftWhenTheWindowEnds) {
  auto c = *netio::Dial(base::Context::Background(), "tcp", addr_);
  std::thread asker([&] { (void)Exchange(*c, "held"); });
  ASSERT_TRUE(backend_.AwaitHeld());
  StartDrain(base::milliseconds(300));
  // 14 ticks bring the clock to 280 ms of the 300 ms window. The two others are the flow's dial
  // time-out and the window itself.
  Step(base::milliseconds(280), 2);
  ASSERT_TRUE(Parked(2));
  EXPECT_FALSE(drained_);
  EXPECT_EQ(b_->liveCount(), 1u);
  // This tick lands exactly on 300 ms. The backend is still holding the request, so only the end
  // of the window can end the drain here.
  clock_.Advance(t_.tick);
  EXPECT_EQ(JoinDrain(), base::milliseconds(300));
  // The backend never answers in this test. The asker returns because the cut ends its connection,
  // so this join also checks that the caller's side was closed.
  asker.join();
  EXPECT_EQ(b_->liveCount(), 0u);
}

TEST_F(BridgeDrain, DirectDialsCountAsFlowsAndAreRefusedOnceStopping) {
  auto c = b_->dialDirect(base::Context::Background());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(b_->liveCount(), 1u);
  EXPECT_NE(Exchange(**c, "now").find("done"), std::string::npos);
  (void)(*c)->Close();
  // Checked without polling: closing the handed-out connection must take the flow off the count
  // before Close returns.
  EXPECT_EQ(b_->liveCount(), 0u);
  b_->StopAccepting();
  auto late = b_->dialDirect(base::Context::Background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the bridge for this device's backend is stopping");
}

TEST_F(BridgeDrain, AHandedOutConnectionOutlivesItsBridge) {
  auto c = b_->dialDirect(base::Context::Background());
  ASSERT_TRUE(c) << c.error().text();
  // The caller still holds the connection and has not closed it. The cut has to end the flow from
  // the bridge's side and return without waiting for the caller.
  EXPECT_TRUE(b_->cut());
  b_.reset();  // a retired peer's proxy: cut and freed while its caller holds the connection
  EXPECT_FALSE((*c)->Write("after the bridge")) << "the far side was closed by the cut";
  char buf[16];
  // Both an error and a plain end of stream are accepted. What matters is that the connection can
  // still be used after its bridge is freed, and that it gives no data.
  auto n = (*c)->Read(buf, sizeof buf);
  EXPECT_TRUE(!n || *n == 0);
  (void)(*c)->Close();
}

// ---- cuts that land while a flow starts ----

// A flag set once and waited for in real time (bounded).
class Flag {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // The flag stays set, so a wait that begins after Set returns at once. False means the time ran
  // out.
  bool WaitFor(base::Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;  // guards set_
  std::condition_variable cv_;
  bool set_ = false;
};

// A one-shot gate: the first pass through it signals and waits for Open.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    // Marked as used before the wait, and the wait gives up the mutex, so a second caller goes
    // straight through even while the first is still held.
    if (used_) return;
    used_ = true;
    entered_ = true;
    cv_.notify_all();
    // This wait has no time limit: a test that lets someone enter the gate must open it. If Open
    // was called earlier, the first pass does not stop at all.
    cv_.wait(lk, [&] { return open_; });
  }
  bool AwaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, base::seconds(10), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards the flags
  std::condition_variable cv_;
  bool used_ = false, entered_ = false, open_ = false;
};

// A connection whose first unwrap (the bridge's overlay keepalive check,
// right after the flow is registered) waits at a gate, and that tells
// when it is closed.
class GatedConn final : public netio::WrappedConn {
 public:
  GatedConn(std::shared_ptr<netio::Conn> inner, Gate& gate, Flag& closed)
      : netio::WrappedConn(std::move(inner)), gate_(gate), closed_(closed) {}
  std::shared_ptr<netio::Conn> Unwrap() const override {
    gate_.Pass();
    return netio::WrappedConn::Unwrap();
  }
  base::Status Close() override {
    auto st = netio::WrappedConn::Close();
    // Set only after the inner close has returned, so whoever waits for the flag finds the
    // connection closed already.
    closed_.Set();
    return st;
  }

 private:
  Gate& gate_;
  Flag& closed_;
};

// Wraps each accepted connection with the same gate and flag. The gate stops one pass only, so
// just the first unwrap among all the connections is held.
class GatedListener final : public netio::Listener {
 public:
  GatedListener(std::shared_ptr<netio::Listener> inner, Gate& gate, Flag& closed)
      : inner_(std::move(inner)), gate_(gate), closed_(closed) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    return std::shared_ptr<netio::Conn>(std::make_shared<GatedConn>(*c, gate_, closed_));
  }
  base::Status Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::shared_ptr<netio::Listener> inner_;
  Gate& gate_;
  Flag& closed_;
};

TEST(BridgeCut, AFlowCutBeforeItsHandlerStartsEndsWithoutADial) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The clock, gate, flag and bridge are made anew in each round, because a gate holds only once
    // and a flag is never cleared.
    base::ManualClock clock;
    BridgeTimings t;
    t.clock = &clock;
    Gate gate;
    Flag closed;
    std::atomic<int> dials{0};
    auto inner = *netio::Listen("tcp", "127.0.0.1:0");
    std::string at = inner->LocalAddr().String();
    auto b = Started(startBridge(
        "a gated listener", std::make_shared<GatedListener>(inner, gate, closed), 0, nullptr,
        [&](const base::Context&,
            const std::shared_ptr<netio::Conn>&) -> base::Result<std::shared_ptr<netio::Conn>> {
          ++dials;
          return base::Failf("no far side here");
        },
        t));
    auto caller = *netio::Dial(base::Context::Background(), "tcp", at);
    ASSERT_TRUE(gate.AwaitEntered()) << "the flow is registered; its handler has not started";
    EXPECT_EQ(b->liveCount(), 1u);
    // The cut runs on its own thread because it may have to wait for the flow, whose start is
    // stuck at the gate. On the test's thread nobody would be left to open it.
    std::thread cutter([&] { EXPECT_TRUE(b->cut()); });
    // The order matters: the gate opens only after the cut has closed the connection, so the flow
    // carries on knowing it has ended. That is the state in which it must not dial.
    ASSERT_TRUE(closed.WaitFor(base::seconds(10))) << "the cut ended the flow";
    gate.Open();
    cutter.join();
    EXPECT_EQ(b->liveCount(), 0u);
    EXPECT_EQ(dials.load(), 0) << "a flow ended before its handler ran is not dialled";
    EXPECT_EQ(ReadAll(*caller), "");
  }
}

// The manual clock, with a gate on the next timer armed: a context with a
// time-out waits there while it is made.
class GatedClock final : public base::Clock {
 public:
  explicit GatedClock(Gate& gate) : gate_(gate) {}
  base::SteadyTime Now() const override { return inner_.Now(); }
  base::WallTime WallNow() const override { return inner_.WallNow(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    // Only arming a timer passes the gate. Reading the time and waiting on the clock go straight
    // to the inner clock, so a cut that runs meanwhile is not stopped there.
    gate_.Pass();
    return inner_.AfterFunc(d, std::move(fn));
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 base::SteadyTime deadline, const std::function<bool()>& pred) override {
    return inner_.WaitUntil(lk, cv, deadline, pred);
  }

 private:
  Gate& gate_;
  base::ManualClock inner_;
};

TEST(BridgeCut, ACutWhileADirectDialStartsLeavesNoFlowBehind) {
  Gate gate;
  GatedClock clock(gate);
  BridgeTimings t;
  t.clock = &clock;
  std::atomic<int> dials{0};
  // No caller connects to this listener, so the first timer armed is the one for the direct dial,
  // and that is what the gate catches.
  auto b = Started(startBridge(
      "a direct dial", *netio::Listen("tcp", "127.0.0.1:0"), 0, nullptr,
      [&](const base::Context&,
          const std::shared_ptr<netio::Conn>&) -> base::Result<std::shared_ptr<netio::Conn>> {
        ++dials;
        return base::Failf("no far side here");
      },
      t));
  Flag dialled, cutDone;
  base::Result<std::shared_ptr<netio::Conn>> conn;
  std::thread dialer([&] {
    conn = b->dialDirect(base::Context::Background());
    dialled.Set();
  });
  // From here the dial is under way but its context is not finished, which is the moment the cut
  // has to cope with.
  ASSERT_TRUE(gate.AwaitEntered()) << "the direct dial is making its time-out";
  std::thread cutter([&] {
    (void)b->cut();
    cutDone.Set();
  });
  // Let the cut end what it finds before the dial goes on: a cut that has
  // nothing to wait for returns at once.
  (void)cutDone.WaitFor(base::milliseconds(200));
  gate.Open();
  // The waits are bounded because a plain join would hang the whole run if the cut or the dial
  // never returned.
  if (!cutDone.WaitFor(base::seconds(10)) || !dialled.WaitFor(base::seconds(10))) {
    ADD_FAILURE() << "the cut waits for a flow nothing will release";
    // _Exit runs no destructors and flushes no streams, so the failure message is flushed by hand
    // before it.
    std::fflush(nullptr);
    std::_Exit(1);  // the wedged threads hold the bridge and the clock
  }
  dialer.join();
  cutter.join();
  // The dialer wrote conn on its own thread, so it is read only after the join. The dial must fail
  // without the far side having been tried.
  ASSERT_FALSE(conn);
  EXPECT_EQ(b->liveCount(), 0u);
  EXPECT_EQ(dials.load(), 0);
}

// ---- the connection cap ----

TEST(BridgeCap, RefusesPastTheCapAndServesAgainOnceAFlowEnds) {
  EchoAfterEOF echo("127.0.0.1:0");
  base::ManualClock clock;
  BridgeTimings t;
  t.clock = &clock;
  // Two idle connections fill the bridge. They send nothing, so the echo keeps reading and both
  // flows stay open until the test closes them.
  t.maxFlows = 2;
  Lines log;
  auto l = *netio::Listen("tcp", "127.0.0.1:0");
  std::string at = l->LocalAddr().String();
  std::string target = fmt::format("127.0.0.1:{}", echo.port());
  auto b = Started(startBridge(
      "a capped bridge", l, 0, log.logger(),
      [target](const base::Context& ctx, const std::shared_ptr<netio::Conn>&) {
        return netio::Dial(ctx, "tcp", target);
      },
      t));
  auto first = *netio::Dial(base::Context::Background(), "tcp", at);
  auto second = *netio::Dial(base::Context::Background(), "tcp", at);
  // A connect returns once the kernel has finished the handshake, which can be before the bridge
  // has accepted. Going on before both are counted could let a third caller in.
  ASSERT_TRUE(Eventually([&] { return b->liveCount() == 2; }));

  for (int i = 0; i < 3; ++i) {
    // The connect succeeds even past the cap, for the same reason; the refusal shows only as a
    // connection that ends without a byte.
    auto over = *netio::Dial(base::Context::Background(), "tcp", at);
    // Bounds the read should it be served: the echo would wait for an end.
    (void)over->SetReadDeadline(base::SystemClock().Now() + base::seconds(10));
    (void)over->Write("refused");
    EXPECT_EQ(ReadAll(*over), "") << "closed at once";
  }
  EXPECT_EQ(b->liveCount(), 2u);
  // Direct dials count against the same cap. They come back with an error, as there is no accepted
  // connection to close.
  auto direct = b->dialDirect(base::Context::Background());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "the bridge for a capped bridge serves 2 connections already");
  size_t refusals = 0;
  // Each comparison adds 0 or 1. The three refused callers and the refused direct dial together
  // must leave a single line.
  for (const auto& line : log.get())
    refusals += line.find("2 connections already") != std::string::npos;
  EXPECT_EQ(refusals, 1u) << "a run of refusals is logged once";

  (void)first->Close();
  // The bridge notices the close in its own time, so the free place is awaited before the next
  // caller comes.
  ASSERT_TRUE(Eventually([&] { return b->liveCount() == 1; }));
  auto again = *netio::Dial(base::Context::Background(), "tcp", at);
  ASSERT_TRUE(again->Write("served"));
  ASSERT_TRUE(netio::HalfClose(again));
  EXPECT_EQ(ReadAll(*again), "served");
  (void)second->Close();
  EXPECT_TRUE(b->cut());
}

// ---- guards ----

struct GuardCase {
  const char* name;
  // Chooses the wrapper: true goes through guardService, as the backend port does, and false
  // through guard.
  bool service;
  std::string from;
  bool refused;
  // The text expected at the end of the log line; empty where the caller is let through.
  std::string reason;
};

TEST(Guards, RefuseDeniedPeersEverywhereAndFencedPeersAtTheBackendOnly) {
  GuardSet g;
  g.denied = {"dev-00000000000a", "dev-00000000000c"};
  g.fenced = {"dev-00000000000b", "dev-00000000000c"};
  std::map<std::string, std::string> peers = {{"127.0.0.2", "dev-00000000000a"},
                                              {"127.0.0.3", "dev-00000000000b"},
                                              {"127.0.0.5", "dev-00000000000c"}};
  // Turns a remote address into a device ID. An empty string means the caller is no peer, and such
  // a caller is not refused in any of the cases.
  g.peerOf = [&](std::string_view remote) {
    base::IPAddr ip = callerIP(remote);
    auto it = peers.find(ip.String());
    return it == peers.end() ? std::string() : it->second;
  };
  Lines log;
  g.log = log.logger();
  const std::string denied(kDeniedReason), fenced(kFencedReason);
  const GuardCase cases[] = {
      {"denied at an ordinary port", false, "127.0.0.2", true, denied},
      {"fenced at an ordinary port", false, "127.0.0.3", false, ""},
      {"denied at the backend port", true, "127.0.0.2", true, denied},
      {"fenced at the backend port", true, "127.0.0.3", true, fenced},
      {"denied and fenced: the denial is named", true, "127.0.0.5", true, denied},
      {"no peer", true, "127.0.0.4", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inner = *netio::Listen("tcp", "127.0.0.1:0");
    std::string at = inner->LocalAddr().String();
    auto l = tc.service ? g.guardService(inner) : g.guard(inner);
    auto caller = DialFrom(tc.from, at);
    // Accept drops refused callers inside and returns the next one it lets through. Without this
    // second connection it would block in the refused cases. In the other cases the first caller
    // is returned and the marker stays in the queue.
    auto marker = DialFrom("127.0.0.1", at);  // accepted after a refused caller
    auto got = l->Accept();
    ASSERT_TRUE(got);
    std::string remote = (*got)->RemoteAddr().String();
    if (tc.refused) {
      EXPECT_EQ(callerIP(remote).String(), "127.0.0.1");
      EXPECT_EQ(ReadAll(*caller), "") << "a refused caller gets no byte";
      auto lines = log.get();
      ASSERT_FALSE(lines.empty());
      // The log grows over the cases, so only its last line belongs to this one. The address the
      // guard logged as remote is the caller's own local address.
      EXPECT_EQ(lines.back(), fmt::format("refused {} from {}: {}", peers[tc.from],
                                          caller->LocalAddr().String(), tc.reason));
    } else {
      EXPECT_EQ(callerIP(remote).String(), tc.from);
    }
    (void)l->Close();
  }
}

TEST(Guards, WithNobodyRefusedNothingIsWrappedForRefusal) {
  GuardSet g;
  auto inner = *netio::Listen("tcp", "127.0.0.1:0");
  // The pointers are compared: with both sets empty the very listener that went in comes back.
  EXPECT_EQ(g.guardService(inner).get(), inner.get());
}

TEST(Callers, AnIPv4MappedAddressIsItsIPv4Peer) {
  // A dual-stack socket reports IPv4 callers in the mapped form. If it were kept, a lookup by the
  // plain IPv4 address would miss the peer.
  EXPECT_EQ(callerIP("[::ffff:100.83.0.2]:443").String(), "100.83.0.2");
  // callerIP has no error to return, so text it cannot parse gives an invalid address. SourceAddr
  // reports failure through its result instead.
  EXPECT_FALSE(callerIP("not an address").IsValid());
  EXPECT_EQ(SourceAddr("[::ffff:100.83.0.2]:443")->String(), "100.83.0.2");
  EXPECT_EQ(SourceAddr("100.83.0.2")->String(), "100.83.0.2");
  EXPECT_EQ(SourceAddr("[fd00::1]")->String(), "fd00::1");
  // A host name is an error, not something to look up: only literal addresses are taken, with or
  // without a port.
  EXPECT_FALSE(SourceAddr("host:80"));
}

TEST(CountedConn, CountsUntilClosedAndAHalfCloseKeepsTheCount) {
  auto live = std::make_shared<LiveByAddr>();
  auto l = std::make_shared<CountingListener>(*netio::Listen("tcp", "127.0.0.1:0"), live);
  auto caller = DialFrom("127.0.0.3", l->LocalAddr().String());
  auto c = *l->Accept();
  base::IPAddr who = *base::IPAddr::Parse("127.0.0.3");
  EXPECT_EQ(live->count(who), 1);
  // Only the sending half ends here. The caller sees the end of the stream, but the connection is
  // still open and must go on counting.
  ASSERT_TRUE(netio::HalfClose(c));
  EXPECT_EQ(ReadAll(*caller), "");
  EXPECT_EQ(live->count(who), 1);
  (void)c->Close();
  (void)c->Close();
  // The connection was closed twice. The count must drop by one only, to 0 and not to -1.
  EXPECT_EQ(live->count(who), 0);
}

// ---- the backend ingress and the stamp ----

TEST(BackendIngress, BridgesAnOverlayPortToTheSamePortOnLoopback) {
  EchoAfterEOF backend("127.0.0.1:0");
  GuardSet g;
  auto b = startBackendIngress(
      KernelNet(), *base::IPAddr::Parse("127.0.0.2"), backend.port(),
      [&](auto l) { return g.guard(std::move(l)); }, nullptr);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ((*b)->what(), "this device's backend");
  auto c = DialFrom("127.0.0.3", fmt::format("127.0.0.2:{}", backend.port()));
  ASSERT_TRUE(c->Write("ping"));
  // The connect can return before the bridge has registered the flow, so the count is polled for
  // up to about a second. The flow cannot end meanwhile, as the echo waits for the half-close
  // below.
  for (int i = 0; i < 200 && (*b)->liveFrom(*base::IPAddr::Parse("127.0.0.3")) == 0; ++i) {
    std::this_thread::sleep_for(base::milliseconds(5));
  }
  EXPECT_EQ((*b)->liveFrom(*base::IPAddr::Parse("127.0.0.3")), 1u);
  ASSERT_TRUE(netio::HalfClose(c));
  EXPECT_EQ(ReadAll(*c), "ping");
  // Port 0 means no backend is configured. The start then succeeds with a null bridge, so callers
  // have to check the pointer as well as the result.
  auto none =
      startBackendIngress(KernelNet(), *base::IPAddr::Parse("127.0.0.2"), 0, nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(BackendIngress, AnUnreachedBackendGivesThePeerA502WithoutTheCause) {
  int port;
  {
    // A port on 127.0.0.1 that nothing listens on.
    auto l = *netio::Listen("tcp", "127.0.0.1:0");
    port = base::AddrPort::Parse(l->LocalAddr().String())->port();
    (void)l->Close();
  }
  base::ManualClock clock;
  BridgeTimings t;
  t.clock = &clock;  // stands still: the peer's request ends the wait
  Lines log;
  auto b = startBackendIngress(KernelNet(), *base::IPAddr::Parse("127.0.0.2"), port, nullptr,
                               log.logger(), t);
  ASSERT_TRUE(b) << b.error().text();
  std::string out = shelltest::Output(
      fmt::format("curl -s -i --max-time 10 --interface 127.0.0.3 http://127.0.0.2:{}/x", port));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << out;
  EXPECT_NE(out.find("X-Zelt-Upstream-Outcome: not-sent\r\n"), std::string::npos) << out;
  // Matching up to the very end shows that the body is this one sentence with nothing after it.
  // The two searches below cover the headers too.
  EXPECT_TRUE(out.ends_with("\r\n\r\ncannot reach this device's backend\n")) << out;
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
  EXPECT_EQ(out.find("127.0.0.1"), std::string::npos) << out;
  bool logged = false;
  for (const auto& line : log.get()) logged |= line.find("connection refused") != std::string::npos;
  EXPECT_TRUE(logged) << "the cause goes to the log";
  EXPECT_TRUE((*b)->cut());
}

// What the backend received last. The server's handler writes it and the test reads it, so both
// take the lock.
struct Seen {
  std::mutex mu;
  http::Header header;
  std::string host;
};

class StampedIngress : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ =
        std::make_unique<httptest::Server>([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lk(seen_.mu);
            seen_.header = r.header;
            seen_.host = r.host;
          }
          (void)w.Write("backend");
        });
    port_ = backend_->Port();
  }
  std::shared_ptr<engine::StampedIngress> Start() {
    auto l = netio::Listen("tcp", fmt::format("127.0.0.2:{}", port_));
    EXPECT_TRUE(l);
    auto s = startStampedIngressOn(
        *l, port_, "0123456789abcdef0123456789abcdef",
        [](const base::IPAddr& a) { return a.String() == "127.0.0.3" ? "dev-00000000000b" : ""; },
        nullptr, log_.logger());
    EXPECT_TRUE(s);
    return *s;
  }
  std::string Curl(const std::string& from, const std::string& extra) {
    return shelltest::Output(
        fmt::format("curl -s -i --max-time 10 --interface {} {} http://127.0.0.2:{}/p?q=1", from,
                    extra, port_));
  }

  Seen seen_;
  Lines log_;
  std::unique_ptr<httptest::Server> backend_;
  int port_ = 0;
};

TEST_F(StampedIngress, ReplacesForgedStampHeadersWithItsOwn) {
  auto s = Start();
  // The forged names differ in case and in dashes or underscores. Servers that turn header names
  // into CGI-style variables would read X_Coravel_Peer_Device and the dashed name as one, so both
  // forms must go.
  std::string out =
      Curl("127.0.0.3",
           "-H 'x-coravel-peer-token: forged' -H 'X-CORAVEL-PEER-ADDRESS: 10.0.0.1' "
           "-H 'X-Coravel-Peer-Device: dev-forged1' -H 'X_Coravel_Peer_Device: dev-forged2' "
           "-H 'x_coravel_peer_token: forged3' -H 'X-Forwarded-For: 1.2.3.4'");
  ASSERT_NE(out.find("backend"), std::string::npos) << out;
  std::lock_guard lk(seen_.mu);
  // The full list of values is compared, so a forged value left beside the real one fails as well
  // as one that replaced it.
  EXPECT_EQ(seen_.header.Values("X-Coravel-Peer-Token"),
            std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(seen_.header.Values("X-Coravel-Peer-Address"), std::vector<std::string>{"127.0.0.3"});
  EXPECT_EQ(seen_.header.Values("X-Coravel-Peer-Device"),
            std::vector<std::string>{"dev-00000000000b"});
  for (const auto& f : seen_.header.Fields()) {
    EXPECT_EQ(f.name.find('_'), std::string::npos) << f.name;
  }
  EXPECT_FALSE(seen_.header.Has("X-Forwarded-For"));
  EXPECT_EQ(seen_.host, fmt::format("127.0.0.2:{}", port_));
}

TEST_F(StampedIngress, CountsACallersOpenConnectionsUntilTheyClose) {
  auto s = Start();
  const base::IPAddr caller = *base::IPAddr::Parse("127.0.0.3");
  EXPECT_EQ(s->liveFrom(caller), 0);
  auto c = DialFrom("127.0.0.3", fmt::format("127.0.0.2:{}", port_));
  ASSERT_TRUE(c->Write("GET /p HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  char buf[1024];
  while (got.find("backend") == std::string::npos) {
    auto n = c->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  ASSERT_NE(got.find("backend"), std::string::npos) << got;
  // The answer has already come through this connection, so it has surely been counted and no
  // polling is needed.
  EXPECT_EQ(s->liveFrom(caller), 1) << "the kept-alive connection counts";
  EXPECT_EQ(s->liveFrom(*base::IPAddr::Parse("127.0.0.4")), 0);
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return s->liveFrom(caller) == 0; })) << s->liveFrom(caller);
}

TEST_F(StampedIngress, ACallerThatIsNoPeerGetsTheTokenAndAddressButNoDevice) {
  auto s = Start();
  ASSERT_NE(Curl("127.0.0.4", "").find("backend"), std::string::npos);
  std::lock_guard lk(seen_.mu);
  EXPECT_TRUE(seen_.header.Has("X-Coravel-Peer-Token"));
  EXPECT_EQ(seen_.header.Get("X-Coravel-Peer-Address"), "127.0.0.4");
  // The header is left out altogether and not sent empty, so a backend can tell a caller that is
  // no peer by its absence.
  EXPECT_FALSE(seen_.header.Has("X-Coravel-Peer-Device"));
}

TEST_F(StampedIngress, ADownBackendGivesANotSent502) {
  {
    // A port on 127.0.0.1 that nothing listens on.
    auto l = *netio::Listen("tcp", "127.0.0.1:0");
    // Replaces the fixture's port before Start, so the ingress forwards to a closed port. The
    // fixture's backend keeps running on its old port and is not asked.
    port_ = base::AddrPort::Parse(l->LocalAddr().String())->port();
    (void)l->Close();
  }
  auto s = Start();
  std::string out = Curl("127.0.0.3", "");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 502")) << out;
  EXPECT_NE(out.find("X-Zelt-Upstream-Outcome: not-sent"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\ncannot reach this station's Wendle\n")) << out;
  // The search is case-sensitive, so an ordinary Connection header does not match "connect".
  for (std::string_view internal : {std::string_view("refused"), std::string_view("connect"),
                                    std::string_view("127.0.0.1"), std::string_view("dial")}) {
    EXPECT_EQ(out.find(internal), std::string::npos)
        << "the cause stays out of the answer: " << internal;
  }
  auto lines = log_.get();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("bridge for this device's backend: GET /p from 127.0.0.3:"))
      << lines.back();
  EXPECT_NE(lines.back().find(fmt::format("127.0.0.1:{}", port_)), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find("connection refused"), std::string::npos)
      << "the cause goes to the log";
  EXPECT_EQ(lines.back().find("0123456789abcdef"), std::string::npos)
      << "the token stays out of logs";
  (void)s->Close();
}

TEST(QueueLaneCheck, RefusesALaneOnAnOpenPortOrWithoutTheStampedIngress) {
  Config cfg;
  cfg.BackendPort = 8000;
  cfg.IngressPorts = {9000};
  cfg.PeerStampToken = "t";
  // No lane at all is a valid configuration and passes.
  EXPECT_TRUE(checkQueueLane(cfg, nullptr));
  // The lane is a temporary that lives until the end of the whole expression, so the raw pointer
  // stays good while the check runs and its error is read.
  EXPECT_EQ(checkQueueLane(cfg, upstream::Lane::New(9000, {"/jobs"}).get()).error().text(),
            "queue lane port 9000 is a port this device opens to the overlay");
  EXPECT_EQ(checkQueueLane(cfg, upstream::Lane::New(8000, {"/jobs"}).get()).error().text(),
            "queue lane port 8000 is a port this device opens to the overlay");
  EXPECT_TRUE(checkQueueLane(cfg, upstream::Lane::New(7000, {"/jobs"}).get()));
  // Port 7000 passed a moment ago. Only the token has changed, so its absence alone causes the
  // refusal.
  cfg.PeerStampToken.clear();
  EXPECT_EQ(checkQueueLane(cfg, upstream::Lane::New(7000, {"/jobs"}).get()).error().text(),
            "queue lane port 7000 needs the stamped backend ingress to route by");
}

// ---- the demand hook ----

TEST(DemandHook, OneCallPerDeviceInFlightAndNothingBeforeInstalled) {
  DemandHook h;
  // Nothing is installed yet, so this call is dropped and not kept for later. The count of 1
  // further down would show it if it were replayed.
  h.fire("dev-a");
  EXPECT_FALSE(h.pending("dev-a"));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  // The callback blocks until the test releases it, so fire must not run it on the calling thread:
  // the next line would never be reached otherwise.
  h.set([&](const std::string&) {
    ++calls;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  h.fire("dev-a");
  // The first call for this device is still running, so this one is dropped. The empty ID after it
  // starts no call either, and the count stays at 1.
  h.fire("dev-a");
  h.fire("");
  EXPECT_TRUE(h.pending("dev-a"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  while (h.pending("dev-a")) std::this_thread::sleep_for(base::milliseconds(1));
  EXPECT_EQ(calls.load(), 1);
  // Once the earlier call has ended, the same device can be noticed again: dropping lasts only as
  // long as a call is in flight.
  h.fire("dev-a");
  while (h.pending("dev-a")) std::this_thread::sleep_for(base::milliseconds(1));
  EXPECT_EQ(calls.load(), 2);
}

TEST(DemandListener, NoticesTheCallerAddressOfEachConnection) {
  std::vector<std::string> seen;
  auto l =
      std::make_shared<DemandListener>(*netio::Listen("tcp", "127.0.0.1:0"),
                                       [&](const base::IPAddr& a) { seen.push_back(a.String()); });
  auto c = DialFrom("127.0.0.3", l->LocalAddr().String());
  // seen has no lock, so the callback has to run within Accept, on this thread, and be done before
  // Accept returns.
  ASSERT_TRUE(l->Accept());
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.3"});
}

}  // namespace
}  // namespace engine
