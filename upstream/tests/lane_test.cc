// The queue lane between a station's proxy, a lane program and the
// backend, with the health probe on a manual clock.
#include "upstream/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "netio/kernel.h"
#include "upstream/tests/station.h"

namespace upstream {
namespace {

// Collects log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logf Fn() {
    return [this](std::string l) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(l));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// A lane program that takes connections and never answers; it can also
// hang up as soon as a request head has arrived.
class SilentLane {
 public:
  explicit SilentLane(bool hang_up_after_head = false) : hang_up_(hang_up_after_head) {
    listener_ = *netio::Listen("tcp", "127.0.0.1:0");
    addr_ = listener_->LocalAddr().String();
    port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        ++accepted_;
        cv_.notify_all();
        if (hang_up_) {
          readers_.emplace_back([c = *c] {
            std::string got;
            char b[1024];
            while (got.find("\r\n\r\n") == std::string::npos) {
              auto n = c->Read(b, sizeof b);
              if (!n || *n == 0) break;
              got.append(b, *n);
            }
            (void)c->Close();
          });
        }
      }
    });
  }
  ~SilentLane() {
    (void)listener_->Close();
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : readers_) t.join();
  }
  void AwaitAccepted(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return accepted_ >= n; });
  }
  int accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  int port() const { return port_; }

 private:
  bool hang_up_;
  std::shared_ptr<netio::Listener> listener_;
  std::string addr_;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> readers_;
  int accepted_ = 0;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string outcome;
};

Answer Ask(const std::string& method, const std::string& url, std::string body = {}) {
  http::Client c(http::Transport::New());
  auto req = *http::NewRequest(method, url, std::move(body));
  auto res = c.Do(base::Context(), req);
  if (!res) return {0, res.error().text(), ""};
  Answer a{res->status_code, *http::ReadAll(*res->body),
           res->header.Get("X-ZELT-Upstream-Outcome")};
  return a;
}

void Backend(http::ResponseWriter& w, http::Request& r) { (void)w.Write("backend " + r.url.path); }

TEST(LaneTest, AWedgedLaneIsFoundByTheProbeAndItsGetIsResentToTheBackend) {
  httptest::Server back(Backend);
  SilentLane silent;
  base::ManualClock clock;
  Lines log;
  LaneSettings s;
  s.clock = &clock;
  auto lane = Lane::New(silent.port(), {"/jobs"}, log.Fn(), s);
  auto proxy = testing::StationProxy(back.Addr(), lane);
  httptest::Server front(proxy->AsHandler());

  auto [pctx, stop] = base::WithCancel(base::Context());
  std::thread probe([&, ctx = pctx] { lane->Probe(ctx); });

  Answer got;
  std::thread caller([&] { got = Ask("GET", front.URL() + "/jobs/7"); });
  silent.AwaitAccepted(1);  // the GET sits at the lane
  // ...once its dial has returned and stopped its time limit: a dial still
  // under way would be timed out by the advance below and fall back to the
  // backend instead of waiting at the lane to be resent.
  for (int i = 0; i < 2000 && clock.PendingTimers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(clock.PendingTimers(), 0u);
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(base::seconds(2));  // first tick: ask, no answer
  silent.AwaitAccepted(2);
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(base::seconds(3));  // that ask times out; the dropped tick asks again at once
  silent.AwaitAccepted(3);
  ASSERT_TRUE(clock.AwaitBlocked(1));
  EXPECT_FALSE(lane->Wedged());
  clock.Advance(base::seconds(3));  // second miss: wedged
  caller.join();
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "backend /jobs/7");
  EXPECT_TRUE(lane->Wedged());
  EXPECT_EQ(lane->Resent(), 1u);
  std::string lane_addr = fmt::format("127.0.0.1:{}", silent.port());
  // The last ask timed out reading its answer, or, when the clock moved
  // while its connection was still being made, dialling.
  auto line = [&](std::string cause) {
    return fmt::format(
        "queue lane: {} takes connections but answered none of 2 asks in 3s each (Get "
        "\"http://{}/health\": {}); "
        "its paths go to the backend until it answers",
        lane_addr, lane_addr, cause);
  };
  auto lines = log.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0] == line("context deadline exceeded") ||
              lines[0] == line(fmt::format("dial tcp {}: context deadline exceeded", lane_addr)))
      << lines[0];

  // While wedged, lane paths go straight to the backend; other paths never
  // touch the lane.
  int before = silent.accepted();
  EXPECT_EQ(Ask("GET", front.URL() + "/jobs/8").body, "backend /jobs/8");
  EXPECT_EQ(Ask("POST", front.URL() + "/other", "x").body, "backend /other");
  EXPECT_EQ(silent.accepted(), before);
  EXPECT_EQ(lane->Fallbacks(), 1u);
  stop();
  probe.join();
}

TEST(LaneTest, APostBrokenAtTheLaneAfterItsHeadIsNotResent) {
  httptest::Server back(Backend);
  SilentLane lane_prog(/*hang_up_after_head=*/true);
  auto lane = Lane::New(lane_prog.port(), {"/jobs"});
  auto proxy = testing::StationProxy(back.Addr(), lane);
  httptest::Server front(proxy->AsHandler());
  Answer a = Ask("POST", front.URL() + "/jobs/new", "work");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.outcome, "unknown");
  EXPECT_EQ(a.body,
            fmt::format(
                "this station's Wendle on {} took the request, but its answer broke off (EOF); it "
                "may have been done\n",
                back.Addr()));
  EXPECT_EQ(lane->Resent(), 0u);
}

TEST(LaneTest, AStoppedLaneFallsBackWithOneLogLineUntilItAnswersAgain) {
  httptest::Server back(Backend);
  auto l = *netio::Listen("tcp", "127.0.0.1:0");
  std::string lane_addr = l->LocalAddr().String();
  int port = std::stoi(lane_addr.substr(lane_addr.rfind(':') + 1));
  (void)l->Close();  // the lane program is not running
  Lines log;
  auto lane = Lane::New(port, {"/jobs"}, log.Fn());
  auto proxy = testing::StationProxy(back.Addr(), lane);
  httptest::Server front(proxy->AsHandler());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Ask("GET", front.URL() + "/jobs/" + std::to_string(i)).body,
              "backend /jobs/" + std::to_string(i));
  }
  EXPECT_EQ(Ask("POST", front.URL() + "/jobs", "x").body, "backend /jobs");
  EXPECT_EQ(lane->Fallbacks(), 4u);
  EXPECT_TRUE(lane->FallingBack());
  EXPECT_EQ(
      log.Get(),
      std::vector<std::string>{fmt::format(
          "queue lane: {}: dial tcp {}: connect: connection refused; its paths go to {} until it "
          "answers",
          lane_addr, lane_addr, back.Addr())});

  // The lane program comes back on its port.
  http::ServerConfig cfg;
  cfg.handler = [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("lane " + r.url.path);
  };
  http::Server lane_srv(std::move(cfg));
  auto ll = *netio::Listen("tcp", lane_addr);
  std::thread serving([&] { (void)lane_srv.Serve(ll); });
  EXPECT_EQ(Ask("GET", front.URL() + "/jobs/9").body, "lane /jobs/9");
  EXPECT_FALSE(lane->FallingBack());
  auto lines = log.Get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], fmt::format("queue lane: {} answers again; its paths go to it", lane_addr));
  (void)lane_srv.Close();
  serving.join();
}

TEST(LaneTest, AnyHealthStatusIsAnAnswer) {
  httptest::Server back(Backend);
  std::atomic<bool> answering{false};
  std::atomic<int> asks{0};
  httptest::Server lane_prog([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/health") {
      ++asks;
      if (!answering) {
        r.ctx.Wait();  // the probe gives up first
        return;
      }
      w.WriteHeader(500);
      return;
    }
    (void)w.Write("lane " + r.url.path);
  });
  base::ManualClock clock;
  Lines log;
  LaneSettings s;
  s.clock = &clock;
  auto lane = Lane::New(lane_prog.Port(), {"/jobs"}, log.Fn(), s);
  auto [pctx, stop] = base::WithCancel(base::Context());
  std::thread probe([&, ctx = pctx] { lane->Probe(ctx); });
  auto await_asks = [&](int n) {
    while (asks < n) std::this_thread::sleep_for(base::milliseconds(1));
  };
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(base::seconds(2));
  await_asks(1);
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(base::seconds(3));
  await_asks(2);
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(base::seconds(3));
  for (int i = 0; i < 1000 && !lane->Wedged(); ++i)
    std::this_thread::sleep_for(base::milliseconds(1));
  ASSERT_TRUE(lane->Wedged());

  // The tick dropped while asking brought a third ask at once; it waits
  // out its time. From then on the lane answers, with a 500.
  await_asks(3);
  answering = true;
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(base::seconds(3));
  for (int i = 0; i < 1000 && log.Get().size() < 2; ++i)
    std::this_thread::sleep_for(base::milliseconds(1));
  EXPECT_FALSE(lane->Wedged());
  auto lines = log.Get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], fmt::format("queue lane: 127.0.0.1:{} answers again; its paths go to it",
                                  lane_prog.Port()));
  stop();
  probe.join();
}

}  // namespace
}  // namespace upstream
