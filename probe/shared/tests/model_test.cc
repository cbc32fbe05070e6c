// The probe's identifiers, grants and refusal.
#include "probe/shared/model.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace probe {
namespace {

TEST(ProbeTest, RequirementNamesIdentifierAndTeamInQuotes) {
  EXPECT_EQ(Probe::requirement(Probe::kDaemonID),
            "anchor apple generic and identifier \"com.zelt.probe.daemon\" and certificate "
            "leaf[subject.OU] = \"W3QR7KJM2B\"");
  const std::string app = Probe::requirement(Probe::kAppID);
  EXPECT_TRUE(app.ends_with("= \"W3QR7KJM2B\"")) << app;
  EXPECT_TRUE(app.find("identifier \"com.zelt.probe\" and") != std::string::npos) << app;
  // Inserted as given, without escaping.
  EXPECT_EQ(
      Probe::requirement("a\"b", "T"),
      "anchor apple generic and identifier \"a\"b\" and certificate leaf[subject.OU] = \"T\"");
}

TEST(GrantTest, MadeOnlyFromItsExactRawText) {
  EXPECT_EQ(Grant::fromRaw("see"), Grant(Grant::see));
  EXPECT_EQ(Grant::fromRaw("act"), Grant(Grant::act));
  for (std::string_view raw : {"SEE", "See", " see", "see ", "", "acts"}) {
    EXPECT_FALSE(Grant::fromRaw(raw).has_value()) << '"' << raw << '"';
  }
  ASSERT_EQ(Grant::allCases().size(), 2u);
  EXPECT_EQ(Grant::allCases()[0].rawValue(), "see");
  EXPECT_EQ(Grant::allCases()[1].rawValue(), "act");
}

TEST(GrantTest, WhatSaysWhatTheGrantAllows) {
  EXPECT_EQ(Grant(Grant::see).what(),
            "read what macOS keeps from programs: kernel panic reports, power use, and every "
            "process");
  EXPECT_EQ(Grant(Grant::act).what(),
            "purge the file cache, restart a stuck fseventsd or Spotlight indexer, erase logs past "
            "their keep time, end a process that would not break the Mac");
}

TEST(GrantTest, HashesAsItsRawText) {
  EXPECT_EQ(std::hash<Grant>{}(Grant::act), std::hash<std::string_view>{}("act"));
  std::unordered_set<Grant> set = {Grant::see, Grant::see, Grant::act};
  EXPECT_EQ(set.size(), 2u);
}

TEST(RefusedTest, ErrorTextIsTheSentenceAndCarriesTheRefusal) {
  base::Result<int> r = refuse("not here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not here");
  const Refused* refused = base::As<Refused>(r.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->why, "not here");
  EXPECT_EQ(refused->description(), "not here");
  // Still found when another layer wraps it.
  EXPECT_NE(base::As<Refused>(base::Wrap(r.error(), "perform")), nullptr);
  EXPECT_EQ(base::As<Refused>(base::Error("plain")), nullptr);
}

}  // namespace
}  // namespace probe
