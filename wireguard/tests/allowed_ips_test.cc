// Allowed-IP routing: longest prefix wins, a prefix has one owner, removal
// by owner, both families.
#include <gtest/gtest.h>

#include "wireguard/allowed_ips.h"

namespace wireguard {
namespace {

// Checks the AllowedIPs table and the two functions that read addresses out of a raw packet.
// Tables are built afresh in the tests that use them, with int owners numbered from 1 because
// Lookup answers 0 when no prefix covers an address. The helpers dereference the parse result
// unchecked, so they take well-formed literals only.
base::Prefix P(std::string_view s) { return base::Prefix::Parse(s)->Masked(); }
base::IPAddr A(std::string_view s) { return *base::IPAddr::Parse(s); }

TEST(AllowedIPs, LongestPrefixWinsInBothFamilies) {
  AllowedIPs<int> t;
  t.Insert(P("10.0.0.0/8"), 1);
  t.Insert(P("10.1.0.0/16"), 2);
  t.Insert(P("10.1.2.3/32"), 3);
  t.Insert(P("0.0.0.0/0"), 4);
  t.Insert(P("fd00::/8"), 5);
  t.Insert(P("fd00::1/128"), 6);

  const std::pair<const char*, int> cases[] = {
      {"10.1.2.3", 3}, {"10.1.2.4", 2}, {"10.2.0.1", 1}, {"192.0.2.1", 4},
      {"fd00::1", 6},  {"fd00::2", 5},  {"fe80::1", 0},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(t.Lookup(A(addr)), want) << addr;
}

TEST(AllowedIPs, APrefixMovesToItsNewOwnerAndLeavesWithIt) {
  AllowedIPs<int> t;
  t.Insert(P("100.64.0.2/32"), 1);
  t.Insert(P("100.64.0.3/32"), 1);
  t.Insert(P("100.64.0.2/32"), 2);
  EXPECT_EQ(t.Lookup(A("100.64.0.2")), 2);

  t.Remove(P("100.64.0.3/32"), 2);  // not 2's: stays
  EXPECT_EQ(t.Lookup(A("100.64.0.3")), 1);
  t.RemoveByValue(1);
  EXPECT_EQ(t.Lookup(A("100.64.0.3")), 0);
  EXPECT_EQ(t.Lookup(A("100.64.0.2")), 2);
  EXPECT_EQ(t.EntriesFor(2), std::vector<base::Prefix>{P("100.64.0.2/32")});
}

TEST(AllowedIPs, HostBitsOfAPrefixAreIgnored) {
  AllowedIPs<int> t;
  // Parsed without Masked(), so the host bits do reach Insert, which P would have cleared.
  t.Insert(*base::Prefix::Parse("10.1.2.3/8"), 1);
  t.Insert(*base::Prefix::Parse("fd52:4c50::1/32"), 2);
  EXPECT_EQ(t.Lookup(A("10.200.0.1")), 1);
  EXPECT_EQ(t.Lookup(A("fd52:4c50:ffff::9")), 2);
  EXPECT_EQ(t.EntriesFor(1), std::vector<base::Prefix>{P("10.0.0.0/8")});
}

TEST(AllowedIPs, PacketAddressesComeFromTheHeader) {
  uint8_t v4[20] = {0x45};
  v4[12] = 10, v4[13] = 0, v4[14] = 0, v4[15] = 1;
  v4[16] = 10, v4[17] = 0, v4[18] = 0, v4[19] = 2;
  EXPECT_EQ(PacketSource(v4, 20), A("10.0.0.1"));
  EXPECT_EQ(PacketDestination(v4, 20), A("10.0.0.2"));
  // Byte 19 ends the destination, so 19 bytes are too few.
  EXPECT_FALSE(PacketDestination(v4, 19));
  // The high nibble is the IP version, and 5 is neither family.
  uint8_t junk[40] = {0x55};
  EXPECT_FALSE(PacketSource(junk, 40));
}

}  // namespace
}  // namespace wireguard
