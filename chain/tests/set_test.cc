// The chain set over real loopback sockets: a stand-in for the authority's
// overlay front door (a real HTTP server that the set's dial reaches),
// reconciling proxies in and out, their ports, what a forwarded request
// carries, the failure answers, and stopping with a request in flight.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "chain/set.h"
#include "drain/drain.h"
#include "engine/doors/bridge.h"
#include "frontdoor/tests/door_fixture.h"
#include "netio/kernel.h"

namespace chain {
namespace {

using frontdoor::test::Answer;
using frontdoor::test::Contains;
using frontdoor::test::Echo;
using frontdoor::test::Log;

const std::string kAuthority = "dev-aaaaaaaaaaaa";
const base::AddrPort kDoor = base::AddrPort::Parse("100.83.0.1:3737").value();

// This file's stations, with device ids of the running test's own: tests
// run side by side, and the id picks the stable port a proxy asks for.
Target Station(std::string name, std::string label) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return Target{fmt::format("dev-{}-{}", test->name(), label), std::move(name), std::move(label)};
}
Target Studio() { return Station("Studio", "studio"); }
Target Office() { return Station("Office", "office"); }

Plan PlanOf(std::vector<Target> targets, base::AddrPort door = kDoor,
            std::string authority = kAuthority) {
  return Plan{std::move(authority), door, std::move(targets)};
}

// What the set's dial was asked for.
struct Dials {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // address, authority id

  void Note(const base::AddrPort& addr, std::string_view id) {
    std::lock_guard lk(mu);
    asked.emplace_back(addr.String(), id);
  }
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lk(mu);
    return asked;
  }
};

// The authority's overlay front door, stood in for by a loopback server:
// "door <method> <uri>" and the Host it was asked for.
class ChainSetTest : public ::testing::Test {
 protected:
  ChainSetTest() : door(Echo("door")) {}

  Config DialingConfig() {
    Config cfg;
    cfg.Dial = [this](const base::Context& ctx, const base::AddrPort& addr,
                      std::string_view id) -> base::Result<std::shared_ptr<netio::Conn>> {
      dials.Note(addr, id);
      return netio::Dial(ctx, "tcp", door.Addr());
    };
    cfg.Logf = log.Hook();
    return cfg;
  }

  // The row of id, or an empty one.
  frontdoor::Peer Row(Set& set, std::string_view id) {
    for (const auto& row : set.Peers()) {
      if (row.DeviceID == id) return row;
    }
    return {};
  }

  httptest::Server door;
  Dials dials;
  Log log;
};

// The fixture's client on a connection of its own: this file's stations come
// back on the same stable ports test after test, and a kept-alive connection
// to a proxy closed since must not stand in for a new one.
Answer Ask(int port, std::string host, std::string path = "/", http::Header extra = {},
           std::string method = "GET") {
  auto req = *http::NewRequest(method, fmt::format("http://127.0.0.1:{}{}", port, path));
  req.host = std::move(host);
  for (const auto& f : extra.Fields()) req.header.SetValues(f.name, f.values);
  http::Client c(http::Transport::New({.disable_keep_alives = true}));
  auto res = c.Do({}, req);
  if (!res) return Answer{-1, {}, fmt::format("{}", res.error())};
  auto body = http::ReadAll(*res->body);
  (void)res->body->Close();
  return Answer{res->status_code, res->header, body ? *body : ""};
}

bool Accepts(int port) {
  return netio::Dial({}, "tcp", fmt::format("127.0.0.1:{}", port)).has_value();
}

// Whether the port stops taking connections within a second: a closed
// listener lets its socket go once its accept task has left it.
bool Refuses(int port) {
  for (int i = 0; i < 100; ++i) {
    if (!Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Free(int port) { return netio::Listen("tcp", fmt::format("127.0.0.1:{}", port)).has_value(); }

TEST_F(ChainSetTest, ReconcileStartsKeepsAndRetiresProxies) {
  const bool stable_free = Free(engine::StableProxyPort(Studio().DeviceID));
  Set set(DialingConfig());
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio(), Office()})).has_value());

  std::vector<frontdoor::Peer> rows = set.Peers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].DeviceID, rows[1].DeviceID);
  const frontdoor::Peer studio = Row(set, Studio().DeviceID);
  const int office_port = Row(set, Office().DeviceID).Port;
  EXPECT_GT(office_port, 0);
  EXPECT_EQ(studio, (frontdoor::Peer{.DeviceID = Studio().DeviceID,
                                     .Name = "Studio",
                                     .Port = studio.Port,
                                     .Through = kAuthority}));
  if (stable_free) {
    EXPECT_EQ(studio.Port, engine::StableProxyPort(Studio().DeviceID));
  }

  // The authority's door is asked for the station's label, path and query
  // kept, forwarding headers dropped.
  Answer a = Ask(studio.Port, "studio.wendle.localhost:3737", "/app/page?q=1",
                 frontdoor::test::Headers(
                     {{"X-Forwarded-For", "203.0.113.9"}, {"Forwarded", "for=203.0.113.9"}}));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "door GET /app/page?q=1\nHost: studio.wendle.localhost\n");
  ASSERT_FALSE(dials.All().empty());
  EXPECT_EQ(dials.All().back(), std::make_pair(kDoor.String(), kAuthority));

  // Studio becomes Loft and keeps its port; Office leaves and its port
  // stops taking connections at once. The authority moved: the next new
  // connection goes to its new door.
  const auto moved = base::AddrPort::Parse("100.83.0.1:4747").value();
  ASSERT_TRUE(set.Reconcile(PlanOf({{Studio().DeviceID, "Loft", "loft"}}, moved)).has_value());
  rows = set.Peers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Loft");
  EXPECT_EQ(rows[0].Port, studio.Port);
  EXPECT_TRUE(Refuses(office_port));
  a = Ask(studio.Port, "loft.wendle.localhost", "/");
  EXPECT_EQ(a.body, "door GET /\nHost: loft.wendle.localhost\n");
  EXPECT_EQ(dials.All().back(), std::make_pair(moved.String(), kAuthority));

  // The authority's own plan: no door, no targets; every proxy goes.
  ASSERT_TRUE(set.Reconcile(Plan{kAuthority, {}, {}}).has_value());
  EXPECT_TRUE(set.Peers().empty());
  EXPECT_TRUE(Refuses(studio.Port));
  EXPECT_TRUE(set.Close().has_value());
}

TEST_F(ChainSetTest, ATakenStablePortFallsBackToAFreeOne) {
  const int stable = engine::StableProxyPort(Studio().DeviceID);
  // Held the way the engine's own loopback proxy for the device holds it.
  // (A holder that cannot listen finds it taken already.)
  auto holder = netio::Listen("tcp", fmt::format("127.0.0.1:{}", stable));
  Set set(DialingConfig());
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio()})).has_value());
  const int port = Row(set, Studio().DeviceID).Port;
  EXPECT_GT(port, 0);
  EXPECT_NE(port, stable);
  EXPECT_EQ(Ask(port, "x", "/").status, 200);
}

TEST_F(ChainSetTest, FailuresAnswerWithTheStationAndTheAuthority) {
  struct Case {
    std::string what;
    Plan plan;
    DialFunc dial;
    std::string body;
    std::string logged;
  };
  auto refused = [](const base::Context&, const base::AddrPort&,
                    std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
    return base::Failf("no road to the hub");
  };
  auto hangs = [](const base::Context& ctx, const base::AddrPort&,
                  std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
    ctx.Wait();  // a dial that gives up only with its limit
    return base::Fail(ctx.Err());
  };
  const Case cases[] = {
      {"no authority door", PlanOf({Studio()}, {}), refused,
       "cannot reach Studio's Wendle right now (through dev-aaaaaaaaaaaa)\n",
       "chain: proxy to Studio through dev-aaaaaaaaaaaa (not-sent): this device has no front door "
       "to reach dev-aaaaaaaaaaaa through"},
      {"no authority at all", PlanOf({Studio()}, {}, ""), refused,
       "cannot reach Studio's Wendle right now (through this network's authority)\n",
       "chain: proxy to Studio through this network's authority (not-sent): this device has no "
       "front door to reach this network's authority through"},
      {"a failed dial", PlanOf({Studio()}), refused,
       "cannot reach Studio's Wendle right now (through dev-aaaaaaaaaaaa)\n",
       "chain: proxy to Studio through dev-aaaaaaaaaaaa (not-sent): 100.83.0.1:3737: no road to "
       "the hub"},
      {"a dial past its limit", PlanOf({Studio()}), hangs,
       "cannot reach Studio's Wendle right now (through dev-aaaaaaaaaaaa)\n",
       "chain: proxy to Studio through dev-aaaaaaaaaaaa (not-sent): 100.83.0.1:3737: context "
       "deadline exceeded"},
  };
  for (const Case& c : cases) {
    Log lines;
    Set set(Config{.Dial = c.dial, .DialTimeout = base::milliseconds(200), .Logf = lines.Hook()});
    ASSERT_TRUE(set.Reconcile(c.plan).has_value()) << c.what;
    Answer a = Ask(Row(set, Studio().DeviceID).Port, "x", "/");
    EXPECT_EQ(a.status, 502) << c.what;
    EXPECT_EQ(a.header.Get("X-ZELT-Upstream-Outcome"), "not-sent") << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_TRUE(lines.Has(c.logged)) << c.what << "\n" << lines.All();
  }
}

TEST_F(ChainSetTest, AnAnswerThatBreaksOffMayHaveBeenDone) {
  // An authority door that reads the request and hangs up without answering.
  httptest::Server breaks([](http::ResponseWriter& w, http::Request&) {
    auto h = w.Hijack();
    if (h) (void)h->conn->Close();
  });
  Config cfg;
  cfg.Dial = [&](const base::Context& ctx, const base::AddrPort&, std::string_view) {
    return netio::Dial(ctx, "tcp", breaks.Addr());
  };
  cfg.Logf = log.Hook();
  Set set(std::move(cfg));
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio()})).has_value());
  Answer a = Ask(Row(set, Studio().DeviceID).Port, "x", "/", {}, "POST");
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.header.Get("X-ZELT-Upstream-Outcome"), "unknown");
  EXPECT_TRUE(a.body.starts_with(
      "Studio's Wendle (through dev-aaaaaaaaaaaa) took the request, but its answer broke off ("))
      << a.body;
  EXPECT_TRUE(Contains(log.All(), "chain: proxy to Studio through dev-aaaaaaaaaaaa (unknown): "))
      << log.All();
}

TEST_F(ChainSetTest, AStoppedSetTakesNoPlanAndListsNoRows) {
  Set set(DialingConfig());
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio()})).has_value());
  const int port = Row(set, Studio().DeviceID).Port;
  set.StopAccepting();
  EXPECT_TRUE(Refuses(port));
  EXPECT_TRUE(set.Peers().empty());
  auto st = set.Reconcile(PlanOf({Studio(), Office()}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(fmt::format("{}", st.error()), "chain: the set is closed");
  EXPECT_TRUE(set.Drain(base::Context::Background()).has_value());
  EXPECT_TRUE(set.Peers().empty());
}

TEST_F(ChainSetTest, WithoutADialerOnlyAnEmptyPlanIsTaken) {
  Set set(Config{});
  auto st = set.Reconcile(PlanOf({Studio()}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(fmt::format("{}", st.error()),
            "chain: no way to reach the authority: the set was built without a dialer");
  EXPECT_TRUE(set.Peers().empty());
  EXPECT_TRUE(set.Reconcile(PlanOf({})).has_value());
}

// An authority door that holds each request until the test lets it go.
struct HeldDoor {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  httptest::Server srv{[this](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lk, [this] { return released; });
    lk.unlock();
    (void)w.Write("finished\n");
  }};

  void AwaitArrival() {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [this] { return arrived > 0; }));
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  ~HeldDoor() { Release(); }
};

Config HeldConfig(HeldDoor& held) {
  Config cfg;
  cfg.Dial = [&held](const base::Context& ctx, const base::AddrPort&, std::string_view) {
    return netio::Dial(ctx, "tcp", held.srv.Addr());
  };
  return cfg;
}

TEST(ChainSetDrainTest, ARequestInFlightFinishesWhileTheSetDrains) {
  HeldDoor held;
  Set set(HeldConfig(held));
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio()})).has_value());
  const int port = set.Peers().at(0).Port;

  auto answer = std::async(std::launch::async, [port] { return Ask(port, "x", "/"); });
  held.AwaitArrival();
  auto drained = std::async(std::launch::async, [&set] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(10));
    auto st = set.Drain(ctx);
    cancel();
    return st;
  });
  // Draining: no new connection is taken, the one in flight goes on.
  EXPECT_TRUE(Refuses(port));
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.Release();
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "finished\n");
  EXPECT_TRUE(drained.get().has_value());
}

TEST(ChainSetDrainTest, ARetiredProxyFinishesItsRequestAndDrainWaitsForIt) {
  HeldDoor held;
  Set set(HeldConfig(held));
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio()})).has_value());
  const int port = set.Peers().at(0).Port;

  auto answer = std::async(std::launch::async, [port] { return Ask(port, "x", "/"); });
  held.AwaitArrival();
  // The station leaves the plan: Reconcile does not wait for its proxy.
  ASSERT_TRUE(set.Reconcile(PlanOf({})).has_value());
  EXPECT_TRUE(Refuses(port));
  auto drained = std::async(std::launch::async, [&set] { return set.Close(); });
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.Release();
  EXPECT_EQ(answer.get().body, "finished\n");
  EXPECT_TRUE(drained.get().has_value());
}

TEST(ChainSetDrainTest, AnEventStreamThroughAProxyEndsWhenTheSetDrains) {
  // The authority's door passes on a station's event stream, which ends
  // only when its client goes.
  httptest::Server door([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: hello\n\n");
    (void)w.Flush();
    r.ctx.Wait();
  });
  Config cfg;
  cfg.Dial = [&](const base::Context& ctx, const base::AddrPort&, std::string_view) {
    return netio::Dial(ctx, "tcp", door.Addr());
  };
  Set set(std::move(cfg));
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio()})).has_value());
  FILE* f = popen(fmt::format("curl -sS -N --max-time 20 http://127.0.0.1:{}/events 2>&1",
                              set.Peers().at(0).Port)
                      .c_str(),
                  "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "data: hello\n");

  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
  EXPECT_TRUE(set.Drain(ctx).has_value());
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, base::seconds(2));
  std::string rest;
  while (fgets(line, sizeof line, f)) rest += line;
  EXPECT_EQ(pclose(f), 0) << rest;  // a whole answer, not a broken one
}

// The authority's real front door behind the chain: it routes the chained
// request by the label among its own rows to the station's Wendle.
TEST(ChainThroughAFrontDoorTest, TheAuthorityRoutesTheLabelToItsStation) {
  httptest::Server studio(Echo("studio"));
  frontdoor::Config fc;
  fc.Addr = "127.0.0.1:0";
  fc.Peers = [&] {
    return std::vector<frontdoor::Peer>{
        {.DeviceID = Studio().DeviceID, .Name = "Studio", .Port = studio.Port(), .Tier = "direct"},
        {.DeviceID = Office().DeviceID, .Name = "Office", .Port = 1, .Tier = "direct"}};
  };
  auto hub = frontdoor::Serve(std::move(fc));
  ASSERT_TRUE(hub.has_value()) << fmt::format("{}", hub.error());

  Config cfg;
  cfg.Dial = [&](const base::Context& ctx, const base::AddrPort&, std::string_view) {
    return netio::Dial(ctx, "tcp", (*hub)->Addr());
  };
  Set set(std::move(cfg));
  ASSERT_TRUE(set.Reconcile(PlanOf({Studio()})).has_value());
  Answer a = Ask(set.Peers().at(0).Port, "studio.wendle.localhost:3737", "/hello?x=1");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "studio GET /hello?x=1\nHost: studio.wendle.localhost\n");
  EXPECT_TRUE((*hub)->Close().has_value());
}

}  // namespace
}  // namespace chain
