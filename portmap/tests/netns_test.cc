// Mapping on a LAN in network namespaces: the client's default gateway is
// a second namespace running the fake routers; a third host shares the LAN.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "portmap/protocols.h"
#include "testing/fake_portmap.h"
#include "testing/gateway_lan.h"

namespace portmap {
namespace {

using portmaptest::FakeIGD;
using portmaptest::FakeNatpmp;
using portmaptest::GatewayLan;

// The local port each test asks to have mapped. The expected endpoints repeat it, except where a
// test makes the router hand out another external port.
constexpr uint16_t kPort = 41641;

// Holds the namespaces and the fakes that run in them. A socket belongs to the network namespace
// of the thread that creates it, so each fake is constructed through Inside() of the host it
// plays, and the code under test runs through OnClient().
class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ = std::make_unique<GatewayLan>("pm");
    // Where the namespaces cannot be set up, the test is skipped rather than failed. TearDown()
    // still runs then, with the fakes unset, which reset() accepts.
    if (!lan_->ok()) GTEST_SKIP() << lan_->error();
  }
  void TearDown() override {
    // The fakes go before lan_, because they were started inside the namespaces that it owns.
    natpmp_.reset();
    igd_.reset();
    other_igd_.reset();
    lan_.reset();
  }
  // An absent setting starts nothing, but it also leaves a fake from an earlier call in place. A
  // test that calls this repeatedly has to reset the fakes in between.
  void RouterSpeaks(std::optional<FakeNatpmp::Settings> pmp, std::optional<FakeIGD::Settings> igd) {
    ASSERT_TRUE(lan_->gateway().Inside([&] {
      if (pmp)
        natpmp_ = std::make_unique<FakeNatpmp>(std::string(GatewayLan::kGatewayIP) + ":5351", *pmp);
      if (igd) igd_ = std::make_unique<FakeIGD>(GatewayLan::kGatewayIP, *igd);
    }));
  }
  void OtherHostRunsIGD(FakeIGD::Settings s = {}) {
    ASSERT_TRUE(lan_->other().Inside(
        [&] { other_igd_ = std::make_unique<FakeIGD>(GatewayLan::kOtherIP, s); }));
  }
  // Runs fn on a thread inside the client's namespace.
  template <class F>
  void OnClient(F&& fn) {
    // A failed ASSERT inside fn leaves only fn, not the test, so the statements after OnClient()
    // still run.
    ASSERT_TRUE(lan_->client().Inside(std::forward<F>(fn)));
  }

  std::unique_ptr<GatewayLan> lan_;
  std::unique_ptr<FakeNatpmp> natpmp_;
  std::unique_ptr<FakeIGD> igd_, other_igd_;
};

TEST_F(LanTest, TheGatewayIsReadFromTheClientsRoutingTable) {
  OnClient([] {
    auto gw = defaultGateway();
    ASSERT_TRUE(gw) << gw.error().text();
    EXPECT_EQ(gw->String(), GatewayLan::kGatewayIP);
  });
  // The gateway's own namespace has no default route.
  ASSERT_TRUE(lan_->gateway().Inside([] {
    auto gw = defaultGateway();
    ASSERT_FALSE(gw);
    EXPECT_TRUE(base::Is(gw.error(), ErrUnavailable));
  }));
}

TEST_F(LanTest, EachProtocolGrantsWhenTheGatewaySpeaksIt) {
  struct Case {
    std::string name;
    std::optional<FakeNatpmp::Settings> pmp;
    bool igd;
    std::string want_endpoint, want_proto;
  };
  // With NAT-PMP switched off, the same fake on the same port answers PCP alone, so the attempt
  // has to fall through natpmpMap() to pcpMap().
  FakeNatpmp::Settings pcp_only;
  pcp_only.natpmp = false;
  for (const auto& c : std::vector<Case>{
           {"natpmp", FakeNatpmp::Settings{}, false, "203.0.113.7:41641", "natpmp"},
           {"pcp", pcp_only, false, "203.0.113.7:41641", "pcp"},
           {"upnp only", std::nullopt, true, "198.51.100.20:41641", "upnp"},
       }) {
    SCOPED_TRACE(c.name);
    RouterSpeaks(c.pmp,
                 c.igd ? std::optional<FakeIGD::Settings>(FakeIGD::Settings{}) : std::nullopt);
    OnClient([&] {
      auto g = attemptMapping(base::Context(), kPort);
      ASSERT_TRUE(g) << g.error().text();
      EXPECT_EQ(g->endpoint, c.want_endpoint);
      EXPECT_EQ(g->lifetime, kLease);
    });
    // An attempt stops at its first grant, so the last recorded request is the one that the
    // granting protocol sent.
    auto reqs = c.igd ? igd_->Requests() : natpmp_->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().proto, c.want_proto);
    EXPECT_EQ(reqs.back().internal_port, kPort);
    EXPECT_EQ(reqs.back().lease, 7200u);
    // A NAT-PMP request has no field for the client's address, while PCP and UPnP both name the
    // client.
    if (c.want_proto != "natpmp") {
      EXPECT_EQ(reqs.back().client, GatewayLan::kClientIP);
    }
    // A NAT-PMP fake left over from one case would be asked first in the next and grant before
    // UPnP is tried.
    natpmp_.reset();
    igd_.reset();
  }
}

TEST_F(LanTest, AMappingIsRenewedAtHalfItsLifetimeBeforeItLapses) {
  FakeNatpmp::Settings s;
  // Half of 120 s is 60 s, which lies between the two limits of renewAfter() and is therefore the
  // exact wait.
  s.lifetime = 120;
  RouterSpeaks(s, std::nullopt);
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::mutex mu;
  std::vector<std::string> calls;
  // Copies the list under the lock, since on_change appends to it on the upkeep thread.
  auto seen = [&] {
    std::lock_guard lock(mu);
    return calls;
  };
  std::thread upkeep;
  OnClient([&] {
    // Started from inside the namespace, the upkeep's thread stays there.
    upkeep = std::thread([&, c = ctx] {
      maintainWith(
          c, [](const base::Context& actx) { return attemptMapping(actx, kPort); },
          [&](const std::string& e) {
            std::lock_guard lock(mu);
            calls.push_back(e);
          },
          clock, [](std::string_view) {});
    });
  });
  ASSERT_TRUE(clock.AwaitBlocked(1));  // granted, now waiting to renew
  EXPECT_EQ(seen(), std::vector<std::string>{"203.0.113.7:41641"});
  ASSERT_EQ(natpmp_->Requests().size(), 1u);

  // The router gives another port at the renewal.
  s.external_port = 50000;
  natpmp_->Set(s);
  // At 59 s the loop must still be asleep, so the request count stays at one.
  clock.Advance(base::seconds(59));
  ASSERT_TRUE(clock.AwaitBlocked(1));
  EXPECT_EQ(natpmp_->Requests().size(), 1u);  // not yet
  clock.Advance(base::seconds(1));            // 60 s: half of 120
  // The renewal is a real exchange on another thread, which the manual clock does not drive. The
  // test therefore polls for up to 200 times 10 ms, about two seconds of real time.
  for (int i = 0; i < 200 && seen().size() < 2; ++i)
    std::this_thread::sleep_for(base::milliseconds(10));
  EXPECT_EQ(seen(), (std::vector<std::string>{"203.0.113.7:41641", "203.0.113.7:50000"}));
  EXPECT_EQ(natpmp_->Requests().size(), 2u);
  // The cancel has to come before the join: the loop is waiting on a clock that nobody advances
  // any more and returns only once its context ends.
  cancel();
  upkeep.join();
}

TEST_F(LanTest, SSDPAnswersAndLocationsAwayFromTheGatewayAreIgnored) {
  // The other host answers discovery with its own (working) device, and
  // the gateway answers with a location on the other host.
  OtherHostRunsIGD();
  FakeIGD::Settings pointing;
  // The other host's device must already exist here, since its location is what the gateway's
  // device will announce.
  pointing.location = other_igd_->Location();
  RouterSpeaks(std::nullopt, pointing);
  OnClient([&] {
    auto found = ssdpDiscover(base::Context(), *base::IPAddr::Parse(GatewayLan::kGatewayIP));
    ASSERT_FALSE(found) << found->front();
    EXPECT_EQ(found.error().text(),
              "portmap: unavailable on this router: nothing answered discovery");
  });
  // These counts show that both devices answered, so the empty result comes from dropping the
  // answers and not from silence.
  EXPECT_GT(other_igd_->SearchesAnswered(), 0);  // it did answer
  EXPECT_GT(igd_->SearchesAnswered(), 0);
  EXPECT_TRUE(other_igd_->Paths().empty());  // and was never asked
}

TEST_F(LanTest, OnlyTheGatewaysDeviceIsAskedWhenAnotherHostAnswersToo) {
  OtherHostRunsIGD();
  RouterSpeaks(std::nullopt, FakeIGD::Settings{});
  OnClient([&] {
    auto found = ssdpDiscover(base::Context(), *base::IPAddr::Parse(GatewayLan::kGatewayIP));
    ASSERT_TRUE(found) << found.error().text();
    // The multicast and the unicast search both reach the gateway: one location.
    EXPECT_EQ(*found, std::vector<std::string>{igd_->Location()});
    // Nothing listens for NAT-PMP or PCP in this test, so the grant has to come from the UPnP
    // step.
    auto g =
        attemptMappingVia(base::Context(), *base::IPAddr::Parse(GatewayLan::kGatewayIP), kPort);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->endpoint, "198.51.100.20:41641");
  });
  EXPECT_GE(igd_->SearchesAnswered(), 2);
  EXPECT_GT(other_igd_->SearchesAnswered(), 0);
  EXPECT_TRUE(other_igd_->Paths().empty());
}

}  // namespace
}  // namespace portmap
