// Two overlay nodes, each an engine in a process of its own in a network
// namespace of its own, whose peers come only from the network kept in a
// (fake) GitHub repository: each enrols as it starts (the first founds the
// network), each sync pass discovers the node's public address from a STUN
// server on the link, publishes it in the node's own device document and
// configures the engine from the documents of the others. No endpoint is
// written by the test.
#include "tests/e2e/synced_nodes.h"

namespace e2e {
namespace {

TEST_F(SyncedNodes, AFounderAndAMemberFindEachOtherFromTheMembershipAlone) {
  Side& a = Enrolled(0, "dev-00000000000a", "hub");
  ASSERT_TRUE(a.node);
  Side& b = Enrolled(1, "dev-00000000000b", "berlin");
  ASSERT_TRUE(b.node);
  EXPECT_EQ(Stored(a.id).role, "authority") << "the first device founds the network";
  EXPECT_EQ(Stored(b.id).role, "member");
  EXPECT_NE(a.ip, b.ip);
  EXPECT_TRUE(Stored(a.id).endpoints.observed.empty()) << "nothing published before a pass";

  // Each pass publishes where its node is seen; the member's first pass
  // finds the authority's address and dials it.
  Report(a);
  Report(b);
  const std::string seen_a = Host(0) + ":" + std::to_string(a.port);
  const std::string seen_b = Host(1) + ":" + std::to_string(b.port);
  EXPECT_EQ(Stored(a.id).endpoints.observed, std::vector<std::string>{seen_a});
  EXPECT_EQ(Stored(b.id).endpoints.observed, std::vector<std::string>{seen_b});
  EXPECT_GE(stun_->Answered(), 2);
  EXPECT_EQ(StateOf(b, a).value("endpoint", ""), seen_a);
  Report(a);
  ASSERT_TRUE(
      Eventually([&] { return !LastHandshake(a, b).empty() && !LastHandshake(b, a).empty(); }, 15s))
      << StateOf(a, b).dump() << " " << StateOf(b, a).dump();
  ExpectEcho(a, b, 7000, "from the hub");
  ExpectEcho(b, a, 7001, "from the member");

  json ra = Report(a);
  EXPECT_EQ(ra.value("connected", -1), 1) << ra.dump();
  EXPECT_TRUE(ra.value("all_connected", false));
  json rb = Report(b);
  EXPECT_EQ(rb.value("connected", -1), 1) << rb.dump();
  EXPECT_FALSE(rb.value("authority_dark", true)) << "the member hears from its authority";
}

}  // namespace
}  // namespace e2e
