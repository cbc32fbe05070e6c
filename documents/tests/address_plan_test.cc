// Overlay ranges and host addresses.
#include "documents/address_plan.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace documents {
namespace {

// Checks how overlay ranges are parsed and how host addresses are chosen within them. Ranges are
// given as text and compared by their masked form or exact error, and the allocation test passes
// sets of claimed addresses and expects the lowest free one.
TEST(AddressPlan, OnlyAnIPv4Slash24IsARange) {
  struct Case {
    std::string range;
    std::string want;  // the masked range, or the error text
  };
  const Case cases[] = {
      {"100.83.0.0/24", "100.83.0.0/24"},
      {"100.83.0.9/24", "100.83.0.0/24"},
      {"10.0.0.0/16",
       "overlay range \"10.0.0.0/16\" is not an IPv4 /24, which is all this build allocates in"},
      {"fd52::/24",
       "overlay range \"fd52::/24\" is not an IPv4 /24, which is all this build allocates in"},
  };
  for (const Case& c : cases) {
    auto p = ParseOverlay(c.range);
    EXPECT_EQ(p ? p->String() : p.error().text(), c.want) << c.range;
  }
  auto bad = ParseOverlay("");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the rest is the parser's own account of the empty text.
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("overlay range \"\": "));
}

TEST(AddressPlan, MembersGetTheLowestFreeHostAboveTheAuthority) {
  EXPECT_EQ(HostAddress("100.83.0.9/24", kAuthorityHost).value(), "100.83.0.1");
  EXPECT_EQ(LowestFreeAddress("100.83.0.0/24", {}).value(), "100.83.0.2");
  // The authority's host is never offered, claimed or not; gaps are filled.
  EXPECT_EQ(LowestFreeAddress("100.83.0.0/24", {"100.83.0.2", "100.83.0.4", "not an ip"}).value(),
            "100.83.0.3");

  std::set<std::string> all;
  for (int h = kFirstMemberHost; h <= kLastMemberHost; ++h)
    all.insert(fmt::format("100.83.0.{}", h));
  // The error quotes the range as given, with its host part 7, not the masked form.
  EXPECT_EQ(LowestFreeAddress("100.83.0.7/24", all).error().text(),
            "no free address left in the overlay range 100.83.0.7/24");
  // With one host released the search must run through all the lower ones to find it.
  all.erase("100.83.0.254");
  EXPECT_EQ(LowestFreeAddress("100.83.0.0/24", all).value(), "100.83.0.254");
}

}  // namespace
}  // namespace documents
