// Two overlay nodes, each an engine in a process of its own, that know no
// endpoint of each other: their only path is the fake relay on loopback.
// One engages the relay for the other, which answers by engaging it too;
// they handshake over it, overlay TCP runs both ways through it, and a
// session the relay cuts retires the leg until the relay is engaged again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "engine/addresses.h"
#include "engine/keys.h"
#include "testing/fake_relay.h"
#include "testing/node/node_process.h"

namespace relaytest {
namespace {

using nlohmann::json;
using overlaynode::NodeProcess;
using namespace std::chrono_literals;

struct Side {
  std::string id, ip, pub;
  std::unique_ptr<NodeProcess> node;
};

class RelayNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MakeSide("dev-00000000000a", "100.83.1.1");
    b_ = MakeSide("dev-00000000000b", "100.83.1.2");
    ASSERT_TRUE(a_.node && b_.node);
  }

  static Side MakeSide(std::string id, std::string ip) {
    Side s;
    s.id = std::move(id);
    s.ip = std::move(ip);
    auto kp = engine::GenerateKeypair();
    s.pub = kp->public_key;
    json cfg = {{"device_id", s.id}, {"private_key", kp->private_key}, {"overlay_ip", s.ip}, {"listen_port", 0}};
    auto n = NodeProcess::Start(cfg);
    EXPECT_TRUE(n) << n.error().text();
    if (n) s.node = std::move(*n);
    return s;
  }

  // A peer with no endpoint and no candidates: nothing to dial directly.
  static json PeerOf(const Side& s) {
    return {{"device_id", s.id}, {"public_key", s.pub}, {"overlay_ip", s.ip}, {"backend_port", 0}};
  }

  static json Call(Side& s, const std::string& line) {
    auto r = s.node->Call(line);
    EXPECT_TRUE(r) << line << ": " << r.error().text();
    return r ? *r : json{{"ok", false}};
  }

  static void MustCall(Side& s, const std::string& line) {
    json r = Call(s, line);
    ASSERT_TRUE(r.value("ok", false)) << line << ": " << r.dump();
  }

  // What `on` reports of its peer `with`.
  static json StateOf(Side& on, const Side& with) {
    json st = Call(on, "states");
    for (const auto& s : st.value("states", json::array())) {
      if (s.value("device_id", "") == with.id) return s;
    }
    return json::object();
  }

  static bool Engaged(Side& on, const Side& with) { return Call(on, "engaged " + with.id).value("engaged", false); }

  // Polls cond within bound.
  template <class F>
  static bool Eventually(F cond, std::chrono::milliseconds bound = 2s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  std::string Carried(const Side& from, const Side& to) {
    auto c = relay_.CarriedFrom(from.id, to.id);
    return fmt::format("{} -> {}: {} messages, {} bytes, {} dropped", from.id, to.id, c.messages, c.bytes, c.dropped);
  }

  // Both nodes know each other without any endpoint, and engage the relay
  // for each other; returns once both have handshaken.
  void MeetOverTheRelay() {
    MustCall(a_, "peers " + json::array({PeerOf(b_)}).dump());
    MustCall(b_, "peers " + json::array({PeerOf(a_)}).dump());
    EXPECT_EQ(StateOf(a_, b_).value("endpoint", "?"), "") << "no direct path to begin with";
    MustCall(a_, "relay-url " + relay_.URL());
    MustCall(b_, "relay-url " + relay_.URL());
    // One side opens its session first and the other answers it, as a
    // daemon engages when told that a peer opened a session towards it.
    // Both at once would cross their handshake initiations, which WireGuard
    // sorts out only on its 5 s retry.
    MustCall(a_, "engage " + b_.id);
    ASSERT_TRUE(Eventually([&] { return relay_.CarriedFrom(a_.id, b_.id).dropped > 0; }))
        << "a's first handshake finds nobody at the other end";
    MustCall(b_, "engage " + a_.id);
    EXPECT_TRUE(Engaged(a_, b_));
    EXPECT_TRUE(Engaged(b_, a_));
    ASSERT_TRUE(Eventually([&] { return !StateOf(a_, b_).value("last_handshake", "").empty(); }, 5s))
        << "a handshake over the relay within 5 s: " << StateOf(a_, b_).dump() << "; the relay carried "
        << Carried(a_, b_) << " and " << Carried(b_, a_);
    ASSERT_TRUE(Eventually([&] { return !StateOf(b_, a_).value("last_handshake", "").empty(); }));
  }

  FakeRelay relay_;
  Side a_, b_;
};

TEST_F(RelayNodes, EngagingWithoutADialerFails) {
  MustCall(a_, "peers " + json::array({PeerOf(b_)}).dump());
  json r = Call(a_, "engage " + b_.id);
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_EQ(r.value("error", ""), "engine: engage the relay for dev-00000000000b: engine: no relay dialer is set");
  EXPECT_FALSE(Engaged(a_, b_));
  EXPECT_EQ(relay_.SessionsOpened(), 0);
}

TEST_F(RelayNodes, HandshakeAndTCPBothWaysOverTheRelayOnly) {
  MeetOverTheRelay();
  if (HasFatalFailure()) return;
  json sa = StateOf(a_, b_);
  EXPECT_TRUE(base::ParseRFC3339(sa.value("last_handshake", "")));
  EXPECT_EQ(sa.value("endpoint", ""), engine::RelayEndpointFor(b_.id).String());
  EXPECT_EQ(StateOf(b_, a_).value("endpoint", ""), engine::RelayEndpointFor(a_.id).String());

  MustCall(b_, "listen 7000 echo");
  json dial = Call(a_, "dial 100.83.1.2:7000 hello over the relay");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "hello over the relay");

  MustCall(a_, "listen 7001 echo");
  dial = Call(b_, "dial 100.83.1.1:7001 and back the other way");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "and back the other way");

  // Enough to fill frames to their size, not only the timed flushes.
  MustCall(b_, "listen 7002 sink");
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
  MustCall(b_, "listen 7000 echo");
  ASSERT_TRUE(Call(a_, "dial 100.83.1.2:7000 before").value("ok", false));

  ASSERT_TRUE(relay_.Cut(a_.id, b_.id));
  EXPECT_TRUE(Eventually([&] { return !Engaged(a_, b_); })) << "the cut session's leg is retired";
  EXPECT_TRUE(Engaged(b_, a_)) << "the other side's session is still open";

  MustCall(a_, "engage " + b_.id);
  EXPECT_TRUE(Engaged(a_, b_));
  ASSERT_TRUE(Eventually([&] { return relay_.Connected(a_.id, b_.id); }));
  EXPECT_EQ(relay_.SessionsOpened(), 3);
  json dial = Call(a_, "dial 100.83.1.2:7000 after");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "after");

  MustCall(a_, "disengage " + b_.id);
  EXPECT_FALSE(Engaged(a_, b_));
  EXPECT_TRUE(Eventually([&] { return !relay_.Connected(a_.id, b_.id); })) << "disengaging ends the session";
}

}  // namespace
}  // namespace relaytest
