// Two overlay nodes, each an engine in a process of its own, that know no
// endpoint of each other: their only path is the fake relay on loopback.
// One engages the relay for the other, which answers by engaging it too;
// they handshake over it, overlay TCP runs both ways through it, and a
// session the relay cuts retires the leg until the relay is engaged again.
#include <gtest/gtest.h>

#include "base/text.h"
#include "bindstack/addresses.h"
#include "testing/fake_relay.h"
#include "testing/node/sides.h"

namespace relaytest {
namespace {

using namespace overlaynode;

class RelayNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Start(ConfigOf("dev-00000000000a", "100.83.1.1"));
    b_ = Start(ConfigOf("dev-00000000000b", "100.83.1.2"));
    ASSERT_TRUE(a_.node && b_.node);
  }

  static bool Engaged(Side& on, const Side& with) {
    return Call(on, "engaged " + with.id).value("engaged", false);
  }

  std::string Carried(const Side& from, const Side& to) {
    auto c = relay_.CarriedFrom(from.id, to.id);
    return fmt::format("{} -> {}: {} messages, {} bytes, {} dropped", from.id, to.id, c.messages,
                       c.bytes, c.dropped);
  }

  // Both nodes know each other without any endpoint, and engage the relay
  // for each other; returns once both have handshaken.
  void MeetOverTheRelay() {
    Must(a_, "peers " + json::array({PeerOf(b_)}).dump());
    Must(b_, "peers " + json::array({PeerOf(a_)}).dump());
    EXPECT_EQ(StateOf(a_, b_).value("endpoint", "?"), "") << "no direct path to begin with";
    Must(a_, "relay-url " + relay_.URL());
    Must(b_, "relay-url " + relay_.URL());
    // One side opens its session first and the other answers it, as a
    // daemon engages when told that a peer opened a session towards it.
    // Both at once would cross their handshake initiations, which WireGuard
    // sorts out only on its 5 s retry.
    Must(a_, "engage " + b_.id);
    ASSERT_TRUE(Eventually([&] { return relay_.CarriedFrom(a_.id, b_.id).dropped > 0; }))
        << "a's first handshake finds nobody at the other end";
    Must(b_, "engage " + a_.id);
    EXPECT_TRUE(Engaged(a_, b_));
    EXPECT_TRUE(Engaged(b_, a_));
    ASSERT_TRUE(
        Eventually([&] { return !StateOf(a_, b_).value("last_handshake", "").empty(); }, 5s))
        << "a handshake over the relay within 5 s: " << StateOf(a_, b_).dump()
        << "; the relay carried " << Carried(a_, b_) << " and " << Carried(b_, a_);
    ASSERT_TRUE(Eventually([&] { return !StateOf(b_, a_).value("last_handshake", "").empty(); }));
  }

  FakeRelay relay_;
  Side a_, b_;
};

TEST_F(RelayNodes, EngagingWithoutADialerFails) {
  Must(a_, "peers " + json::array({PeerOf(b_)}).dump());
  json r = Call(a_, "engage " + b_.id);
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_EQ(r.value("error", ""),
            "engine: engage the relay for dev-00000000000b: engine: no relay dialer is set");
  EXPECT_FALSE(Engaged(a_, b_));
  EXPECT_EQ(relay_.SessionsOpened(), 0);
}

TEST_F(RelayNodes, HandshakeAndTCPBothWaysOverTheRelayOnly) {
  MeetOverTheRelay();
  if (HasFatalFailure()) return;
  json sa = StateOf(a_, b_);
  EXPECT_TRUE(base::ParseRFC3339(sa.value("last_handshake", "")));
  EXPECT_EQ(sa.value("endpoint", ""), bindstack::RelayEndpointFor(b_.id).String());
  EXPECT_EQ(StateOf(b_, a_).value("endpoint", ""), bindstack::RelayEndpointFor(a_.id).String());

  Must(b_, "listen 7000 echo");
  json dial = Call(a_, "dial 100.83.1.2:7000 hello over the relay");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "hello over the relay");

  Must(a_, "listen 7001 echo");
  dial = Call(b_, "dial 100.83.1.1:7001 and back the other way");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "and back the other way");

  // Enough to fill frames to their size, not only the timed flushes.
  Must(b_, "listen 7002 sink");
  json bulk = Call(a_, "bulk 100.83.1.2:7002 1000000");
  ASSERT_TRUE(bulk.value("ok", false)) << bulk.dump();
  EXPECT_EQ(bulk.value("bytes", 0), 1000000);

  auto ab = relay_.CarriedFrom(a_.id, b_.id);
  auto ba = relay_.CarriedFrom(b_.id, a_.id);
  EXPECT_GT(ab.bytes, 1000000u) << "the bulk data went through the relay";
  EXPECT_LT(ab.messages, ab.bytes / 1000) << "datagrams travel batched into frames";
  EXPECT_GT(ba.messages, 0u);
  EXPECT_GT(ba.bytes, 0u);
  EXPECT_EQ(relay_.SessionsOpened(), 2);
  EXPECT_EQ(a_.node->Quit().value_or(-1), 0);
}

TEST_F(RelayNodes, ACutSessionRetiresTheLegUntilEngagedAgain) {
  MeetOverTheRelay();
  if (HasFatalFailure()) return;
  Must(b_, "listen 7000 echo");
  ASSERT_TRUE(Call(a_, "dial 100.83.1.2:7000 before").value("ok", false));

  ASSERT_TRUE(relay_.Cut(a_.id, b_.id));
  EXPECT_TRUE(Eventually([&] { return !Engaged(a_, b_); })) << "the cut session's leg is retired";
  EXPECT_TRUE(Engaged(b_, a_)) << "the other side's session is still open";

  Must(a_, "engage " + b_.id);
  EXPECT_TRUE(Engaged(a_, b_));
  ASSERT_TRUE(Eventually([&] { return relay_.Connected(a_.id, b_.id); }));
  EXPECT_EQ(relay_.SessionsOpened(), 3);
  json dial = Call(a_, "dial 100.83.1.2:7000 after");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "after");

  Must(a_, "disengage " + b_.id);
  EXPECT_FALSE(Engaged(a_, b_));
  EXPECT_TRUE(Eventually([&] { return !relay_.Connected(a_.id, b_.id); }))
      << "disengaging ends the session";
}

}  // namespace
}  // namespace relaytest
