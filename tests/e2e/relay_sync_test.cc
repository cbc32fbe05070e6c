// Two overlay nodes in network namespaces, enrolled in one network that
// allows relaying, whose direct path is cut at the router between them
// (forwarding off): their sync passes find that they cannot punch through,
// engage the fake relay for each other and carry their traffic over it,
// while the direct tries of the relay plan fail and leave the relay in
// place. Once the router forwards again, the next direct try proves the
// path with a handshake and both release the relay.
#include <chrono>
#include <thread>

#include "bindstack/addresses.h"
#include "tests/e2e/synced_nodes.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The syncer settings of both nodes: a heartbeat and a discovery gap of
// 1 s, so that a silence counts its polls within seconds, and a direct
// try every 11 s. A failed try's initiation is sent again over the relay
// 5 s later (WireGuard's rekey timeout), and no initiation leaves within
// 5 s of the last one: a shorter period would hold every later try's
// initiation back past the pass that dials directly, and no try would
// ever reach the direct path.
constexpr auto kHeartbeat = 1s;
constexpr auto kDirectRetry = 11s;

class RelayedNodes : public SyncedNodes {
 protected:
  static json Settings() {
    return {{"active_interval", "1s"}, {"heartbeat_interval", "1s"}, {"relay_direct_retry", "11s"}};
  }

  // One pass of each node, a heartbeat apart from the next round; failed
  // side writes are kept for the end of the test.
  void Round(Side& a, Side& b) {
    for (Side* s : {&a, &b}) {
      json r = Must(*s, "sync");
      std::string err = r.value("error", "");
      if (!err.empty()) errors_.push_back(s->id + ": " + err);
    }
    std::this_thread::sleep_for(kHeartbeat);
  }

  // Rounds until cond holds, or bound has passed.
  template <class F>
  bool RoundsUntil(Side& a, Side& b, F cond, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      Round(a, b);
      if (cond()) return true;
    }
    return cond();
  }

  static bool Engaged(Side& on, const Side& with) {
    return Call(on, "engaged " + with.id).value("engaged", false);
  }
  static bool Fresh(Side& on, const Side& with) { return !LastHandshake(on, with).empty(); }
  static std::string EndpointOf(Side& on, const Side& with) {
    return StateOf(on, with).value("endpoint", "");
  }
  static std::string RelayOf(const Side& s) { return bindstack::RelayEndpointFor(s.id).String(); }

  std::vector<std::string> errors_;
};

TEST_F(RelayedNodes, MeetOverTheRelayWithNoDirectPathAndReleaseItOnceThePathOpens) {
  Side& a = Enrolled(0, "dev-00000000000a", "hub", Settings());
  ASSERT_TRUE(a.node);
  Side& b = Enrolled(1, "dev-00000000000b", "berlin", Settings());
  ASSERT_TRUE(b.node);
  auto net = documents::ReadNetwork(ctx_, *store_);
  ASSERT_TRUE(net) << net.error().text();
  net->doc.relay = R"({"enabled":true})";
  ASSERT_TRUE(documents::WriteNetwork(ctx_, *store_, net->version, net->doc));
  StartRelay();
  if (HasFatalFailure()) return;
  Must(a, "relay-url " + relay_urls_[0]);
  Must(b, "relay-url " + relay_urls_[1]);
  SetForwarding(false);

  // The member dials the authority; the authority leases the member as
  // traffic towards it would.
  Round(a, b);
  Round(a, b);
  Must(a, "demand " + b.id);
  const std::string direct_a = Host(0) + ":" + std::to_string(a.port);
  const std::string direct_b = Host(1) + ":" + std::to_string(b.port);
  ASSERT_EQ(EndpointOf(b, a), direct_a) << "b dials a where a is seen";
  ASSERT_EQ(EndpointOf(a, b), direct_b) << "a dials the member it leased";

  ASSERT_TRUE(RoundsUntil(
      a, b,
      [&] {
        return Engaged(a, b) && Engaged(b, a) && Fresh(a, b) && Fresh(b, a) &&
               EndpointOf(a, b) == RelayOf(b) && EndpointOf(b, a) == RelayOf(a);
      },
      40s))
      << "both engage the relay and handshake over it: " << StateOf(a, b).dump() << " "
      << StateOf(b, a).dump() << "; engaged " << Engaged(a, b) << " " << Engaged(b, a);
  ExpectEcho(a, b, 7000, "over the relay from the hub");
  ExpectEcho(b, a, 7001, "over the relay from the member");
  EXPECT_GT(relay_->CarriedFrom(a.id, b.id).bytes, 0u);
  EXPECT_GT(relay_->CarriedFrom(b.id, a.id).bytes, 0u);

  // Direct tries come and fail while the router still drops: the relay
  // stays engaged on both sides and keeps carrying.
  const auto tries_until = std::chrono::steady_clock::now() + kDirectRetry + 2 * kHeartbeat;
  while (std::chrono::steady_clock::now() < tries_until) {
    Round(a, b);
    ASSERT_TRUE(Engaged(a, b) && Engaged(b, a)) << "a failed direct try released the relay";
  }
  ASSERT_TRUE(Eventually([&] { return EndpointOf(a, b) == RelayOf(b); }, 3s))
      << StateOf(a, b).dump();
  ExpectEcho(a, b, 7002, "still over the relay");

  // The router forwards again: a direct try of either side proves the path
  // with a handshake there, and both let the relay go. A try that began
  // just before the router forwarded may still fail, so the release comes
  // within two retry periods and a few passes.
  SetForwarding(true);
  const auto opened = std::chrono::steady_clock::now();
  const auto release_within = 2 * kDirectRetry + 4 * kHeartbeat;
  ASSERT_TRUE(RoundsUntil(
      a, b, [&] { return !Engaged(a, b) && !Engaged(b, a); },
      std::chrono::duration_cast<std::chrono::milliseconds>(release_within)))
      << "both release the relay within two direct-retry periods and a few passes: "
      << StateOf(a, b).dump() << " " << StateOf(b, a).dump() << "; engaged " << Engaged(a, b) << " "
      << Engaged(b, a);
  EXPECT_LE(std::chrono::steady_clock::now() - opened, release_within);
  EXPECT_EQ(EndpointOf(a, b), direct_b);
  EXPECT_EQ(EndpointOf(b, a), direct_a);
  EXPECT_TRUE(Fresh(a, b) && Fresh(b, a));

  const auto ab = relay_->CarriedFrom(a.id, b.id).bytes;
  const auto ba = relay_->CarriedFrom(b.id, a.id).bytes;
  ExpectEcho(a, b, 7003, "direct from the hub");
  ExpectEcho(b, a, 7004, "direct from the member");
  EXPECT_EQ(relay_->CarriedFrom(a.id, b.id).bytes, ab) << "the relay carries nothing more";
  EXPECT_EQ(relay_->CarriedFrom(b.id, a.id).bytes, ba);

  // Passes on keep the peers direct.
  Round(a, b);
  Round(a, b);
  EXPECT_FALSE(Engaged(a, b) || Engaged(b, a));
  EXPECT_EQ(EndpointOf(a, b), direct_b);
  EXPECT_EQ(EndpointOf(b, a), direct_a);
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

}  // namespace
}  // namespace e2e
