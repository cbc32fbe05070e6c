#include "engine/endpoint_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace engine {
namespace {

TEST(STUNServerList, SplitAndValidate) {
  struct Case {
    std::string server;
    std::string want;  // "" when valid
  } cases[] = {
      {"stun.example.net:3478", ""},
      {"[2001:db8::1]:3478", ""},
      {"192.0.2.1:19302", ""},
      {"stun.example.net",
       "stun_servers: \"stun.example.net\" is not a host and port: address stun.example.net: "
       "missing port in address"},
      {":3478", "stun_servers: \":3478\" names no host"},
      {"host:0", "stun_servers: \"host:0\" names port 0"},
      {"host:x",
       "stun_servers: \"host:x\" port \"x\": strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"host:70000",
       "stun_servers: \"host:70000\" port \"70000\": strconv.ParseUint: parsing \"70000\": value "
       "out of "
       "range"},
  };
  for (const auto& c : cases) {
    auto r = ValidateSTUNServers({"ok.example:1", c.server});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.server << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  EXPECT_TRUE(ValidateSTUNServers({}));
  EXPECT_TRUE(ValidateSTUNServers(defaultSTUNServers()));
  ASSERT_EQ(defaultSTUNServers().size(), 6u);
  EXPECT_TRUE(defaultSTUNServers()[0].starts_with("[")) << "an IPv6 literal comes first";
  EXPECT_TRUE(defaultSTUNServers()[0].ends_with("]:3478"));
}

TEST(STUNServerList, EndpointFamily) {
  EXPECT_TRUE(endpointIsV4("203.0.113.7:41641"));
  EXPECT_TRUE(endpointIsV4("[::ffff:203.0.113.7]:41641"));
  EXPECT_TRUE(endpointIsV4("not an endpoint"));
  EXPECT_FALSE(endpointIsV4("[2001:db8::7]:41641"));
}

// A STUN network in memory: each server address either answers with a
// mapped address or stays silent; names resolve through a table.
class FakeSTUN {
 public:
  base::ManualClock clock;
  std::map<std::string, std::string> answers;             // server "ip:port" -> mapped "ip:port"
  std::map<std::string, std::vector<std::string>> names;  // host -> addresses
  std::unique_ptr<stun::Client> client;
  std::mutex mu;
  std::map<std::string, std::vector<base::SteadyTime>> asked;  // per server, send times
  // Host names whose lookup hangs, as the system resolver can, deaf to its
  // context, until Release.
  std::set<std::string> hanging;
  std::mutex hang_mu;
  std::condition_variable hang_cv;
  int hung = 0;  // lookups now hanging
  bool released = false;
  // The walks' server tasks; declared last, so they are joined before the
  // rest goes.
  std::shared_ptr<base::TaskGroup> tasks = std::make_shared<base::TaskGroup>();

  ~FakeSTUN() {
    Release();
    tasks->Wait();
  }

  void Release() {
    std::lock_guard lk(hang_mu);
    released = true;
    hang_cv.notify_all();
  }
  // Blocks (in real time, up to 10 s) until n lookups hang.
  bool AwaitHung(int n) {
    std::unique_lock lk(hang_mu);
    return hang_cv.wait_for(lk, std::chrono::seconds(10), [&] { return hung >= n; });
  }

  FakeSTUN() {
    client = stun::NewClient(
        [this](std::span<const uint8_t> b, const base::AddrPort& to) -> base::Status {
          {
            std::lock_guard lk(mu);
            asked[to.String()].push_back(clock.Now());
          }
          auto it = answers.find(to.String());
          if (it == answers.end()) return {};
          stun::TransactionID id;
          std::copy(b.begin() + 8, b.begin() + 20, id.begin());
          client->Deliver(stun::MarshalBindingSuccess(id, *base::AddrPort::Parse(it->second)));
          return {};
        },
        {stun::WithClock(clock)});
  }

  Discovery Make(std::vector<std::string> servers) {
    Discovery d;
    d.client = client.get();
    d.servers = std::move(servers);
    d.clock = &clock;
    d.tasks = tasks;
    d.resolve = [this](const base::Context&, const std::string& host,
                       std::string_view family) -> base::Result<std::vector<base::IPAddr>> {
      if (hanging.contains(host)) {
        std::unique_lock lk(hang_mu);
        ++hung;
        hang_cv.notify_all();
        hang_cv.wait(lk, [&] { return released; });
        --hung;
        return base::Failf("lookup {}: i/o timeout", host);
      }
      auto it = names.find(host);
      if (it == names.end()) return base::Failf("lookup {}: no such host", host);
      std::vector<base::IPAddr> out;
      for (const auto& a : it->second) {
        auto ip = *base::IPAddr::Parse(a);
        if (ip.Is4() == (family == "ip4")) out.push_back(ip);
      }
      return out;
    };
    return d;
  }

  // Runs fn while stepping the clock through its waits: before step k,
  // parked[k] threads must wait on the clock for a later time, so every
  // step happens only once the walk and its queries have settled.
  template <class F>
  auto Drive(F fn, std::vector<size_t> parked) {
    std::thread driver([&] {
      for (size_t n : parked) {
        ASSERT_TRUE(clock.AwaitBlocked(n, base::seconds(10)));
        ASSERT_TRUE(clock.AdvanceToNext(base::seconds(10)));
      }
    });
    auto r = fn();
    driver.join();
    return r;
  }
};

TEST(STUNWalk, SilentFirstServerIsHedgedAfter500ms) {
  FakeSTUN net;
  net.answers["192.0.2.2:3478"] = "203.0.113.7:41641";
  auto d = net.Make({"192.0.2.1:3478", "192.0.2.2:3478"});
  auto start = net.clock.Now();
  // The walk's hedge and the first query's resend both wait for 500 ms.
  auto w = net.Drive([&] { return d.walkSTUN(base::Context(), "ip4"); }, {2});
  net.tasks->Wait();  // the first query, cut short, may still be leaving
  EXPECT_FALSE(w.err) << w.err.text();
  EXPECT_EQ(w.observed, "203.0.113.7:41641");
  EXPECT_EQ(w.account, "192.0.2.2:3478 answered in 500 ms") << "no note for a server still running";
  ASSERT_EQ(net.asked["192.0.2.2:3478"].size(), 1u);
  EXPECT_EQ(net.asked["192.0.2.2:3478"][0] - start, base::milliseconds(500));
}

// Runs a walk on a thread of its own and waits for it a bounded real time;
// nothing when it did not return by then (it waits for a hung lookup: the
// lookups are then released so the walk can end).
template <class F>
std::optional<WalkResult> WithinTenSeconds(FakeSTUN& net, F fn) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WalkResult> got;
  std::thread t([&] {
    WalkResult r = fn();
    std::lock_guard lk(mu);
    got = std::move(r);
    cv.notify_all();
  });
  std::optional<WalkResult> out;
  {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.has_value(); })) out = got;
  }
  if (!out) net.Release();
  t.join();
  return out;
}

TEST(STUNWalk, AHungLookupDoesNotHoldBackAnotherServersAnswer) {
  FakeSTUN net;
  net.hanging = {"hung.example"};
  net.answers["192.0.2.2:3478"] = "203.0.113.7:41641";
  auto d = net.Make({"hung.example:3478", "192.0.2.2:3478"});
  auto w = WithinTenSeconds(net, [&] {
    // The walk waits out the hedge on the clock while the lookup hangs.
    return net.Drive([&] { return d.walkSTUN(base::Context(), "ip4"); }, {1});
  });
  ASSERT_TRUE(w) << "the walk waited for the hung lookup";
  EXPECT_FALSE(w->err) << w->err.text();
  EXPECT_EQ(w->observed, "203.0.113.7:41641");
  EXPECT_EQ(w->account, "192.0.2.2:3478 answered in 500 ms");
  EXPECT_TRUE(net.AwaitHung(1)) << "the lookup is still hanging, on a task of the group";
  EXPECT_GE(net.tasks->Running(), 1u);
  // Released, it reports to a walk that is gone; the group's owner joins it.
  net.Release();
  net.tasks->Wait();
}

TEST(STUNWalk, TheEndOfTheContextEndsAWalkStuckInALookup) {
  FakeSTUN net;
  net.hanging = {"hung.example"};
  auto d = net.Make({"hung.example:3478"});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(net.AwaitHung(1));
    cancel();
  });
  auto w = WithinTenSeconds(net, [&, ctx = ctx] { return d.walkSTUN(ctx, "ip4"); });
  canceller.join();
  ASSERT_TRUE(w) << "the walk outlived its context";
  EXPECT_TRUE(w->observed.empty());
  EXPECT_EQ(w->account, "none answered in 0 ms");
  EXPECT_EQ(w->err.text(),
            "engine: observed endpoint: none of the STUN servers [hung.example:3478] answered over "
            "ip4: context "
            "canceled");
}

TEST(STUNWalk, UnresolvableServerIsPassedAtOnceAndNoted) {
  FakeSTUN net;
  net.names["good.example"] = {"192.0.2.9", "2001:db8::9"};
  net.answers["192.0.2.9:3478"] = "203.0.113.7:41641";
  auto d = net.Make({"nowhere.example:3478", "good.example:3478"});
  auto w = d.walkSTUN(base::Context(), "ip4");
  EXPECT_EQ(w.observed, "203.0.113.7:41641");
  EXPECT_EQ(w.account,
            "good.example:3478 answered in 0 ms after nowhere.example:3478 no answer at 0 ms");
}

TEST(STUNWalk, OtherFamilyLiteralsAreSkippedWithoutANote) {
  FakeSTUN net;
  net.answers["[2001:db8::2]:3478"] = "[2001:db8:ffff::7]:41641";
  auto d = net.Make({"192.0.2.1:3478", "[2001:db8::2]:3478"});
  auto w = d.walkSTUN(base::Context(), "ip6");
  EXPECT_EQ(w.observed, "[2001:db8:ffff::7]:41641");
  EXPECT_EQ(w.account, "[2001:db8::2]:3478 answered in 0 ms");
  EXPECT_TRUE(net.asked["192.0.2.1:3478"].empty());
}

TEST(STUNWalk, EverySilentServerFailsTheWalk) {
  FakeSTUN net;
  auto d = net.Make({"192.0.2.1:3478", "192.0.2.2:3478"});
  // Two queries wait on the clock until the first gives up at 3.5 s; the
  // walk itself stops waiting once the last server is launched.
  auto w = net.Drive([&] { return d.walkSTUN(base::Context(), "ip4"); }, {2, 2, 2, 2, 2, 1});
  EXPECT_TRUE(w.observed.empty());
  // The second is launched at 500 ms and ends its 3.5 s of sends at 4000 ms;
  // the first gives up at 3500 ms. The driver cannot see the first one's
  // task report before it steps to 4000 ms, so the two notes (and errors)
  // may come in either order and the first one's time may read 4000 ms.
  using ::testing::HasSubstr;
  using ::testing::MatchesRegex;
  using ::testing::StartsWith;
  EXPECT_THAT(w.account, StartsWith("none answered in 4000 ms ("));
  EXPECT_THAT(w.account, MatchesRegex(".*192\\.0\\.2\\.1:3478 no answer at (3500|4000) ms.*"));
  EXPECT_THAT(w.account, HasSubstr("192.0.2.2:3478 no answer at 4000 ms"));
  EXPECT_THAT(w.err.text(), StartsWith("engine: observed endpoint: none of the STUN servers "
                                       "[192.0.2.1:3478 192.0.2.2:3478] answered over ip4: "));
  EXPECT_THAT(w.err.text(),
              HasSubstr("192.0.2.1:3478: stun: no server answered: stun: 192.0.2.1:3478 did not "
                        "answer 3 requests"));
  EXPECT_THAT(w.err.text(),
              HasSubstr("192.0.2.2:3478: stun: no server answered: stun: 192.0.2.2:3478 did not "
                        "answer 3 requests"));
}

TEST(STUNWalk, AllSkippedSaysSo) {
  FakeSTUN net;
  auto d = net.Make({"192.0.2.1:3478"});
  auto w = d.walkSTUN(base::Context(), "ip6");
  EXPECT_EQ(w.account, "none answered in 0 ms");
  EXPECT_EQ(
      w.err.text(),
      "engine: observed endpoint: none of the STUN servers [192.0.2.1:3478] answered over ip6: no "
      "server has an address over ip6");
}

TEST(DiscoverEndpoints, MergesAnnouncedMappedAndObserved) {
  FakeSTUN net;
  net.answers["192.0.2.1:3478"] = "203.0.113.7:41641";
  net.answers["[2001:db8::1]:3478"] = "[2001:db8:ffff::7]:41641";
  std::vector<std::string> servers = {"192.0.2.1:3478", "[2001:db8::1]:3478"};

  {  // the mapped endpoint equal to the observed one stands once
    auto d = net.Make(servers);
    d.mapped = [] { return std::string("203.0.113.7:41641"); };
    auto f = d.DiscoverEndpoints(base::Context());
    EXPECT_FALSE(f.err);
    EXPECT_EQ(f.endpoints,
              (std::vector<std::string>{"203.0.113.7:41641", "[2001:db8:ffff::7]:41641"}));
    EXPECT_EQ(f.account,
              "v4: 192.0.2.1:3478 answered in 0 ms; v6: [2001:db8::1]:3478 answered in 0 ms");
  }
  {  // an announced IPv4 endpoint: only the IPv6 walk runs
    auto d = net.Make(servers);
    d.announceEndpoint = "198.51.100.4:51820";
    d.mapped = [] { return std::string("198.51.100.9:1"); };
    auto f = d.DiscoverEndpoints(base::Context());
    EXPECT_EQ(f.endpoints,
              (std::vector<std::string>{"198.51.100.4:51820", "[2001:db8:ffff::7]:41641"}));
    EXPECT_TRUE(f.account.starts_with("v4: announced; v6: ")) << f.account;
  }
}

TEST(DiscoverEndpoints, NothingFoundJoinsBothWalksErrors) {
  FakeSTUN net;
  auto d = net.Make({"nowhere.example:3478"});
  auto f = d.DiscoverEndpoints(base::Context());
  EXPECT_TRUE(f.endpoints.empty());
  ASSERT_TRUE(f.err);
  auto lines = f.err.text();
  EXPECT_NE(
      lines.find(
          "over ip4: resolve nowhere.example:3478 over ip4: lookup nowhere.example: no such host"),
      std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\nengine: observed endpoint: none of the STUN servers "
                       "[nowhere.example:3478] answered over ip6"),
            std::string::npos)
      << lines;
}

}  // namespace
}  // namespace engine
