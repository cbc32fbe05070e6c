// The line between the system's own accounts and a person's.
#include "probe/shared/accounts.h"

#include <gtest/gtest.h>

namespace probe {
namespace {

TEST(SystemAccountsTest, ReadsTheSystemRangeFromLoginDefs) {
  struct Case {
    std::string_view text;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"SYS_UID_MAX 899\nUID_MIN 1000\n", 899},
      {"UID_MIN\t\t\t 1000\nUID_MAX 60000\n", 999},  // one below the first person
      {"#SYS_UID_MAX 100\nUID_MIN 2000\n", 1999},    // a commented line does not count
      {"SYS_UID_MAX 0x1f3\n", 499},
      {"SYS_UID_MAX 0777\n", 511},
      {"  SYS_UID_MAX   \"750\"  \r\n", 750},
      {"SYS_UID_MAX 100\nSYS_UID_MAX 300\n", 300},  // the last one counts
      {"SYS_UID_MAX_X 5\nSYS_UID_MAX lots\nUID_MIN 500\n", 499},
      {"", SystemAccounts::kDefaultSystemUidMax},
      {"UID_MIN 0\n", SystemAccounts::kDefaultSystemUidMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemAccounts::fromLoginDefs(c.text).systemUidMax, c.want) << c.text;
  }
}

TEST(SystemAccountsTest, SystemAccountsAreEitherPlatformsAndNobody) {
  const SystemAccounts linux{999};
  for (std::uint32_t uid : {0u, 1u, 88u, 499u, 500u, 999u, 61184u, 65519u, 65534u, 4294967295u}) {
    EXPECT_TRUE(linux.isSystem(uid)) << uid;
  }
  for (std::uint32_t uid : {1000u, 4242u, 60000u, 65533u, 65535u, 100000u}) {
    EXPECT_FALSE(linux.isSystem(uid)) << uid;
  }
  // A login.defs that draws the line lower never makes macOS's accounts a
  // person's.
  const SystemAccounts low{100};
  EXPECT_TRUE(low.isSystem(499));
  EXPECT_FALSE(low.isSystem(500));
}

}  // namespace
}  // namespace probe
