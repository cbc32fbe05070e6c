// The candidate prober over a fake lower bind: probe addresses, the fan-out
// of a send to every candidate with its partial and total failures, and
// the candidate table's replacement and forgetting (also between two peers
// whose ids hash alike).
#include "bindstack/probe_bind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindstack/addresses.h"
#include "bindstack/tests/fake_bind.h"

namespace bindstack {
namespace {

using testing::Ep;
using testing::FakeBind;

// Drives a ProbeBind whose lower layer is a FakeBind, and judges it by what reaches that layer. A
// test registers candidate texts for a device id, sends to the probe address derived from that id,
// and reads back which endpoints the fake accepted. Because the fake leaves refused sends out of
// its record, the list shows successes only, while failures are checked through the returned error
// and its exact text.
constexpr std::string_view kPeer = "dev-0123456789ab";
// Written out as a literal rather than computed, so a change to the hash, the prefix or the port
// shows up as a failure here.
const std::string kProbe = "[fd52:4c50::11bd:dbba:55c7:fcab]:51820";

TEST(ProbeAddress, IsTheDeviceIdsHashInThePrefix) {
  EXPECT_EQ(ProbeEndpointFor(kPeer).String(), kProbe);
  EXPECT_TRUE(IsProbeEndpoint(kProbe));
  EXPECT_TRUE(IsProbeEndpoint("[fd52:4c50::11bd:dbba:55c7:fcab]:1"));
  // Only the first two groups decide: ffff in the third group still counts as a probe address,
  // while 4c51 in the second does not.
  EXPECT_TRUE(IsProbeEndpoint("[fd52:4c50:ffff::1]:9"));
  EXPECT_FALSE(IsProbeEndpoint("[fd52:4c51::11bd:dbba:55c7:fcab]:51820"));
  // A bare address without brackets and port is not an endpoint text, even though its prefix
  // matches.
  EXPECT_FALSE(IsProbeEndpoint("fd52:4c50::11bd:dbba:55c7:fcab"));
  EXPECT_FALSE(IsProbeEndpoint(""));
  EXPECT_NE(ProbeEndpointFor("dev-0123456789ac"), ProbeEndpointFor(kPeer));
}

class ProbeBindTest : public ::testing::Test {
 protected:
  // The views borrow from the by-value parameter, which lives until Send has returned.
  base::Status SendToProbe(std::vector<std::vector<uint8_t>> datagrams = {{1, 0, 0, 0}}) {
    std::vector<wireguard::Bytes> views(datagrams.begin(), datagrams.end());
    return probe->Send(views, ProbeEndpointFor(kPeer));
  }
  std::vector<std::string> SentTo() {
    std::vector<std::string> out;
    for (const auto& s : inner->Sends()) out.push_back(s.to);
    return out;
  }

  // Declared before probe because members are initialised in order and probe is built from it.
  std::shared_ptr<FakeBind> inner = std::make_shared<FakeBind>();
  std::shared_ptr<ProbeBind> probe = NewProbeBind(inner);
};

TEST_F(ProbeBindTest, SendsTheWholeBatchToEveryCandidateInOrder) {
  ASSERT_TRUE(probe->SetCandidates(
      kPeer, {"192.168.1.20:51820", "[2001:db8::20]:51820", "203.0.113.5:4500"}));
  ASSERT_TRUE(SendToProbe({{1, 0, 0, 0}, {4, 0, 0, 0, 7}}));
  // Three sends for three candidates: the two datagrams travel together in each one and are not
  // split into sends of their own.
  auto sends = inner->Sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"192.168.1.20:51820", "[2001:db8::20]:51820",
                                                "203.0.113.5:4500"}));
  for (const auto& s : sends) {
    EXPECT_EQ(s.datagrams, (std::vector<std::vector<uint8_t>>{{1, 0, 0, 0}, {4, 0, 0, 0, 7}}));
  }
}

TEST_F(ProbeBindTest, OneCandidateTakingTheBatchIsEnough) {
  ASSERT_TRUE(probe->SetCandidates(kPeer, {"192.0.2.1:1", "192.0.2.2:2", "192.0.2.3:3"}));
  inner->FailSendsTo("192.0.2.1:1", base::Error("network is unreachable"));
  inner->FailSendsTo("192.0.2.3:3", base::Error("address family not supported by protocol"));
  ASSERT_TRUE(SendToProbe());
  // The failure of the first candidate does not stop the loop, and the failure of the last does
  // not spoil the result.
  EXPECT_EQ(SentTo(), std::vector<std::string>{"192.0.2.2:2"});

  // The two earlier failures are still set in the fake, so now no candidate is left to take the
  // batch. The error then names each candidate with its own cause, one per line, in registration
  // order.
  inner->FailSendsTo("192.0.2.2:2", base::Error("no route to host"));
  auto st = SendToProbe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "engine: send to every candidate of " + kProbe +
                                   ": 192.0.2.1:1: network is unreachable\n"
                                   "192.0.2.2:2: no route to host\n"
                                   "192.0.2.3:3: address family not supported by protocol");
}

TEST_F(ProbeBindTest, SendAfterForgetFindsNoCandidates) {
  ASSERT_TRUE(probe->SetCandidates(kPeer, {"192.0.2.1:1", "192.0.2.2:2"}));
  probe->Forget(kPeer);
  probe->Forget("dev-000000000000");  // unknown: nothing happens
  auto st = SendToProbe();
  ASSERT_FALSE(st);
  // The sentinel must stay reachable through the wrapping that adds the address, since callers can
  // tell this case apart only that way.
  EXPECT_TRUE(base::Is(st.error(), errProbeNoCandidates));
  EXPECT_EQ(st.error().text(), "engine: send to the probe address " + kProbe +
                                   ": engine: no candidates are registered for the probe address");
  EXPECT_TRUE(inner->Sends().empty());

  // An empty list is no better than none.
  ASSERT_TRUE(probe->SetCandidates(kPeer, {}));
  EXPECT_FALSE(SendToProbe());
}

TEST_F(ProbeBindTest, ForgettingAPeerLeavesTheListOfOneThatHashesAlike) {
  // The peer list moves from dev-a to dev-b, whose id hashes alike: the
  // engine registers dev-b's list, then forgets dev-a.
  ScopedDeviceIdHashForTest alike([](std::string_view) -> uint64_t { return 0x42; });
  ASSERT_TRUE(probe->SetCandidates("dev-a", {"192.0.2.1:1", "192.0.2.2:2"}));
  ASSERT_TRUE(probe->SetCandidates("dev-b", {"198.51.100.1:1", "198.51.100.2:2"}));
  // Both ids lead to fd52:4c50::42, so forgetting by address alone would drop the list dev-b has
  // just registered. Forget has to check which id owns the entry.
  probe->Forget("dev-a");
  const std::vector<uint8_t> d = {1, 0, 0, 0};
  const wireguard::Bytes one(d);
  ASSERT_TRUE(probe->Send(std::span(&one, 1), Ep("[fd52:4c50::42]:51820")));
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"198.51.100.1:1", "198.51.100.2:2"}));
  probe->Forget("dev-b");
  EXPECT_FALSE(probe->Send(std::span(&one, 1), Ep("[fd52:4c50::42]:51820")));
}

TEST_F(ProbeBindTest, AFailedRegistrationKeepsTheEarlierList) {
  ASSERT_TRUE(probe->SetCandidates(kPeer, {"192.0.2.1:1", "192.0.2.2:2"}));

  // Nine is one more than the limit of eight; dropping the last further down gives the largest
  // list that is accepted.
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("198.51.100." + std::to_string(i) + ":9");
  auto many = probe->SetCandidates(kPeer, nine);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "engine: probe \"dev-0123456789ab\": 9 candidates, at most 8");

  // The parser's own error text is taken from a direct call, so the expectation below does not
  // depend on its wording.
  auto cause = wireguard::Endpoint::Parse("lan-host:51820");
  ASSERT_FALSE(cause);
  auto bad = probe->SetCandidates(kPeer, {"198.51.100.1:9", "lan-host:51820"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      "engine: probe \"dev-0123456789ab\" candidate \"lan-host:51820\": " + cause.error().text());

  ASSERT_TRUE(SendToProbe());
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"192.0.2.1:1", "192.0.2.2:2"}));

  nine.pop_back();
  ASSERT_TRUE(probe->SetCandidates(kPeer, nine));
  ASSERT_TRUE(SendToProbe());
  // Two sends from the earlier list and eight from the new one, as the fake's record is never
  // cleared.
  EXPECT_EQ(inner->Sends().size(), 2u + 8u);
}

TEST_F(ProbeBindTest, OrdinaryAddressesPassStraightThrough) {
  ASSERT_TRUE(probe->SetCandidates(kPeer, {"192.0.2.1:1", "192.0.2.2:2"}));
  const std::vector<uint8_t> d = {4, 0, 0, 0};
  const wireguard::Bytes one(d);
  // The destination is also a registered candidate, yet only this one endpoint gets the datagram:
  // fan-out depends on the address sent to, not on the table's contents.
  ASSERT_TRUE(probe->Send(std::span(&one, 1), Ep("192.0.2.2:2")));
  EXPECT_EQ(SentTo(), std::vector<std::string>{"192.0.2.2:2"});

  inner->FailSendsTo("192.0.2.9:9", base::Error("message too long"));
  auto st = probe->Send(std::span(&one, 1), Ep("192.0.2.9:9"));
  ASSERT_FALSE(st);
  // The lower layer's error comes back without the prefix that probe sends add.
  EXPECT_EQ(st.error().text(), "message too long");
}

TEST_F(ProbeBindTest, ParsesProbeAddressesItself) {
  int asked = inner->Parses();
  auto ep = probe->ParseEndpoint(kProbe);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->String(), kProbe);
  auto other_port = probe->ParseEndpoint("[fd52:4c50::11bd:dbba:55c7:fcab]:7");
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->port(), 7);
  // An unchanged count shows that the lower layer was not asked about either probe address,
  // whatever the port.
  EXPECT_EQ(inner->Parses(), asked);

  ASSERT_TRUE(probe->ParseEndpoint("192.0.2.1:51820"));
  EXPECT_EQ(inner->Parses(), asked + 1);
}

TEST_F(ProbeBindTest, CandidatesSurviveACloseAndReopen) {
  // Registered before the first Open, so the table depends on neither opening nor closing.
  ASSERT_TRUE(probe->SetCandidates(kPeer, {"192.0.2.1:1", "192.0.2.2:2"}));
  ASSERT_TRUE(probe->Open(0));
  ASSERT_TRUE(probe->Close());
  ASSERT_TRUE(probe->Open(0));
  ASSERT_TRUE(SendToProbe());
  EXPECT_EQ(inner->Sends().size(), 2u);
  EXPECT_EQ(inner->Opens(), 2);
}

}  // namespace
}  // namespace bindstack
