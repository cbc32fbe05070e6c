// Station labels: the name table, uniqueness by device-id order, and URL.
#include "frontdoor/labels.h"

#include <gtest/gtest.h>

namespace frontdoor {
namespace {

// Expected names are lower case, with a run of other characters turned into one dash and no dash
// at either end. "--Desk  2--" loses its outer dashes and its two spaces give one, so "desk-2".
TEST(SanitizeNameTest, Table) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"Bob's MacBook Pro.local", "bob-s-macbook-pro"},
      {"Studio.LOCAL", "studio"},
      {"--Desk  2--", "desk-2"},
      {"B\xc3\xbcro", "b-ro"},  // Büro
      {".local", "local"},      // exactly the ending: kept
      {"x.local", "x"},
      {"", ""},
      {"---", ""},
      {"\xd0\x9c\xd0\xb8\xd1\x80", ""},  // Мир: no Latin letter
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // the Kelvin sign lower-cases to k
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte separates
      {"UPPER_case.9", "upper-case-9"},
      {"dev-0a1b2c3d4e5f", "dev-0a1b2c3d4e5f"},
  };
  // The raw name is streamed so that a failing row can be told from its neighbours.
  for (const Case& c : cases) EXPECT_EQ(SanitizeName(c.raw), c.want) << c.raw;
}

TEST(LabelsTest, FallsBackToTheDeviceIDAndSkipsWhatGivesNothing) {
  // The first two names give nothing, so the device ID is the label. In the third row the ID gives
  // nothing either, and it gets no entry.
  auto got = Labels({{"dev-0a1b2c3d4e5f", "---"}, {"dev-111111111111", ""}, {"???", "!!"}});
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"dev-0a1b2c3d4e5f", "dev-0a1b2c3d4e5f"},
                     {"dev-111111111111", "dev-111111111111"},
                 }));
}

TEST(LabelsTest, SameNamesNumberedInDeviceIDOrderWhateverTheInputOrder) {
  std::vector<Identity> ids = {{"dev-c", "Office"}, {"dev-a", "Office"}, {"dev-b", "Office"}};
  const std::map<std::string, std::string> want = {
      {"dev-a", "office"}, {"dev-b", "office-2"}, {"dev-c", "office-3"}};
  EXPECT_EQ(Labels(ids), want);
  std::reverse(ids.begin(), ids.end());
  EXPECT_EQ(Labels(ids), want);
}

TEST(LabelsTest, AGivenLabelCountsAsTakenForTheOnesAfterIt) {
  // dev-b takes "office-2" as the second Office. dev-c's own name also becomes "office-2", so the
  // number goes on top of that.
  auto got = Labels({{"dev-a", "Office"}, {"dev-b", "Office"}, {"dev-c", "office 2"}});
  EXPECT_EQ(got["dev-c"], "office-2-2");
}

TEST(LabelsTest, FollowTheCurrentList) {
  EXPECT_EQ(Labels({{"dev-a", "Office"}, {"dev-b", "Office"}})["dev-b"], "office-2");
  // Numbers are not kept between calls: with dev-a gone, dev-b has the bare label.
  EXPECT_EQ(Labels({{"dev-b", "Office"}})["dev-b"], "office");
}

TEST(NamesTest, RowsUnderTheirLabels) {
  // dev-a comes second but has the lower ID, so it gets "office". The last row yields no label and
  // is left out, hence two names.
  std::vector<Peer> rows = {{.DeviceID = "dev-b", .Name = "Office", .Port = 2},
                            {.DeviceID = "dev-a", .Name = "Office", .Port = 1, .Self = true},
                            {.DeviceID = "---", .Name = ""}};
  auto names = Names(rows);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names["office"].Port, 1);
  EXPECT_TRUE(names["office"].Self);
  EXPECT_EQ(names["office-2"].Port, 2);
}

TEST(URLTest, OnlyLabelsBecomeLinks) {
  EXPECT_EQ(URL("studio", 3737), "http://studio.wendle.localhost:3737");
  EXPECT_EQ(URL("office-2-2", 80), "http://office-2-2.wendle.localhost:80");
  // "Studio" is refused rather than lower-cased: URL expects a finished label and answers the
  // empty string otherwise.
  for (std::string_view bad :
       {"", "x@evil.example", "evil.example/x", "-a", "a-", "Studio", "a b", "a:1", "[::1]"}) {
    EXPECT_EQ(URL(bad, 3737), "") << bad;
  }
}

}  // namespace
}  // namespace frontdoor
