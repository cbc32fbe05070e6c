// XML property lists as a power-sampling tool prints them.
#include "probe/helper/plist.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace probe::helper {
namespace {

// Feeds small XML texts to parsePlist and checks the values it makes of them, or that it gives
// none.
TEST(PlistTest, ReadsTheKindsAToolPrints) {
  auto v = parsePlist(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>processor</key><dict><key>cpu_power</key><real>123.5</real><key>n</key><integer>7</integer></dict>
  <key>thermal_pressure</key><string>Nominal</string>
  <key>on</key><true/><key>when</key><date>2026-12-20T13:07:12Z</date>
  <key>raw</key><data>AAEC</data><key>list</key><array><integer>1</integer><false/></array>
</dict></plist>)");
  ASSERT_TRUE(v);
  // JSON has no type for dates or raw bytes: the date comes out as its text and the data as null.
  EXPECT_EQ(JSON::safe(*v), Json::parse(R"({"processor":{"cpu_power":123.5,"n":7},
    "thermal_pressure":"Nominal","on":true,"when":"2026-12-20T13:07:12Z","raw":null,
    "list":[1,false]})"));
}

TEST(PlistTest, RefusesWhatIsNotAPropertyList) {
  // In turn: nothing, no XML, a list without a value, a wrong outer element, a key without its
  // value, and an integer that is no number.
  for (const char* text :
       {"", "not xml", "<plist></plist>", "<other><dict/></other>",
        "<plist><dict><key>a</key></dict></plist>", "<plist><integer>x</integer></plist>"}) {
    EXPECT_FALSE(parsePlist(text)) << text;
  }
}

}  // namespace
}  // namespace probe::helper
