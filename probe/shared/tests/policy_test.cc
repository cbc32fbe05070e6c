// The action table and the argument rules of the policy.
#include "probe/shared/policy.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace probe {
namespace {

// The refusal sentence of a failed result, or a marker when it did not fail
// with a Refused.
template <class T>
std::string refusal(const base::Result<T>& r) {
  if (r) return "<not refused>";
  const Refused* refused = base::As<Refused>(r.error());
  if (!refused) return "<other error: " + r.error().text() + ">";
  EXPECT_EQ(refused->why, r.error().text());
  return refused->why;
}

TEST(ActionTableTest, HoldsTheEightRowsInOrder) {
  struct Row {
    std::string_view name;
    std::string_view grant;
    bool takesArg;
  };
  const Row want[] = {{"panics", "see", false}, {"panic", "see", true}, {"power", "see", false},
                      {"purge", "act", false},  {"end", "act", true},   {"logs", "act", false},
                      {"procs", "see", false},  {"signal", "act", true}};
  ASSERT_EQ(Policy::kActions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(Policy::kActions[i].name, want[i].name);
    EXPECT_EQ(Policy::kActions[i].grant.rawValue(), want[i].grant) << want[i].name;
    EXPECT_EQ(Policy::kActions[i].takesArg, want[i].takesArg) << want[i].name;
  }
  EXPECT_EQ(
      Policy::kActions[7].what,
      "end one process by pid (TERM, INT, HUP or KILL), unless ending it would break the Mac");
}

TEST(ActionTest, FindsTheRowWhenTheArgumentFits) {
  auto panic = Policy::action("panic", "panic-full-x.panic");
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->name, "panic");
  EXPECT_EQ(panic->grant, Grant::see);
  // The argument's content is not looked at here.
  EXPECT_TRUE(Policy::action("signal", "nonsense"));
  EXPECT_TRUE(Policy::action("procs", std::nullopt));
  EXPECT_TRUE(Policy::action("procs", ""));  // an empty argument counts as none
}

TEST(ActionTest, RefusalsByteForByte) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> arg;
    std::string_view want;
  };
  const Case cases[] = {
      {"x", std::nullopt,
       "not an action here: \"x\" — only panics, panic, power, purge, end, logs, procs, signal"},
      {"PANICS", std::nullopt,
       "not an action here: \"PANICS\" — only panics, panic, power, purge, end, logs, procs, "
       "signal"},
      {"", std::nullopt,
       "not an action here: \"\" — only panics, panic, power, purge, end, logs, procs, signal"},
      {"a\"b\n", "1",
       "not an action here: \"a\\\"b\\n\" — only panics, panic, power, purge, end, logs, procs, "
       "signal"},
      {"panic", "", "panic takes one argument"},
      {"signal", std::nullopt, "signal takes one argument"},
      {"procs", "x", "procs takes no argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(Policy::action(c.name, c.arg)), c.want);
}

TEST(PanicNameTest, OnlyPlainReportNames) {
  const std::string longName = "panic-full-" + std::string(112, 'a') + ".panic";  // 129
  const std::string longest = "panic-full-" + std::string(111, 'a') + ".panic";   // 128
  ASSERT_EQ(longName.size(), 129u);
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"panic-full-2026-01-01-000000.0002.panic", true},
      {"panic-full-a_b-C.panic", true},
      {longest, true},
      {longName, false},
      {"panic-full-../x.panic", false},
      {"panic-full-a/b.panic", false},
      {"panic-full-a..b.panic", false},
      {"Panic-full-x.panic", false},
      {"panic-full-x.panic~", false},
      {"panic-full-x.Panic", false},
      {"panic-full-\xC3\xA9.panic", false},
      {"panic-full-a b.panic", false},
      {"x-panic-full-a.panic", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Policy::isPanicName(c.name), c.want) << c.name;

  EXPECT_EQ(Policy::panicPath("panic-full-2026.panic").value(),
            "/Library/Logs/DiagnosticReports/panic-full-2026.panic");
  EXPECT_EQ(refusal(Policy::panicPath("panic-full-../x.panic")),
            "not a panic report name: \"panic-full-../x.panic\"");
}

TEST(EndableTest, OnlyTheThreeDaemonsUnderSystem) {
  const std::map<std::int32_t, std::string> paths = {
      {42,
       "/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/Support/"
       "mds"},
      {7, "/System/Library/Frameworks/CoreServices.framework/Versions/A/Support/fseventsd"},
      {8,
       "/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/Support/"
       "mds_stores"},
      {4242, "/usr/libexec/foo"},
      {4243, "/Applications/Spot.app/Contents/MacOS/mds"},
      {4244, "/System/Library/mdsx"},
      {4245, ""},
  };
  int lookups = 0;
  Policy::PathOf pathOf = [&](std::int32_t pid) -> std::optional<std::string> {
    ++lookups;
    auto it = paths.find(pid);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  };

  auto mds = Policy::endable("0042", pathOf);
  ASSERT_TRUE(mds) << mds.error().text();
  EXPECT_EQ(mds->pid, 42);
  EXPECT_EQ(mds->path, paths.at(42));
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(Policy::endable("7", pathOf));
  EXPECT_TRUE(Policy::endable("8", pathOf));

  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"1", "not a pid: \"1\""},
      {"0", "not a pid: \"0\""},
      {"+5", "not a pid: \"+5\""},
      {" 5", "not a pid: \" 5\""},
      {"-3", "not a pid: \"-3\""},
      {"99999999999", "not a pid: \"99999999999\""},
      {"2147483648", "not a pid: \"2147483648\""},
      {"", "not a pid: \"\""},
      {"12a", "not a pid: \"12a\""},
      {"99", "no process 99"},
      {"4245", "no process 4245"},
      {"4242",
       "4242 is /usr/libexec/foo — only fseventsd, mds, mds_stores under /System may be ended"},
      {"4243",
       "4243 is /Applications/Spot.app/Contents/MacOS/mds — only fseventsd, mds, mds_stores under "
       "/System may be ended"},
      {"4244",
       "4244 is /System/Library/mdsx — only fseventsd, mds, mds_stores under /System may be ended"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(Policy::endable(c.text, pathOf)), c.want);

  // A pid that is not one asks no lookup.
  lookups = 0;
  (void)Policy::endable("x", pathOf);
  EXPECT_EQ(lookups, 0);
}

TEST(SecondsTest, ReadsPsElapsedTimes) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"05:07", 307},
      {"01:02:03", 3723},
      {"2-01:02:03", 176523},
      {"0-00:00", 0},
      {"+1:+2", 62},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"-01:02", std::nullopt},
      {"1-", std::nullopt},
      {"01::02", std::nullopt},
      {"1:x", std::nullopt},
      {" 1:02", std::nullopt},
      {"106751991167300-00:00:00", 9223372036854720000},
      {"106751991167301-00:00:00", std::nullopt},  // beyond 64 bits once in seconds
      {"9223372036854775807:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Policy::seconds(c.text), c.want) << c.text;
}

TEST(PortTest, ReadsTheNumberAfterTheLastColon) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"*:22", 22},
      {"[::1]:5353", 5353},
      {"127.0.0.1:8080", 8080},
      {"localhost", std::nullopt},
      {"host:", std::nullopt},
      {"host:http", std::nullopt},
      {"host:-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Policy::port(c.text), c.want) << c.text;
}

TEST(AllowsTest, OnlyTheBooleanTrueGivesAGrant) {
  EXPECT_TRUE(Policy::allows(Json{{"see", true}}, Grant::see));
  EXPECT_FALSE(Policy::allows(Json{{"see", true}}, Grant::act));
  for (const Json& v : {Json(false), Json("true"), Json(1), Json(nullptr), Json::object()}) {
    EXPECT_FALSE(Policy::allows(Json{{"act", v}}, Grant::act)) << v.dump();
  }
  EXPECT_FALSE(Policy::allows(Json::object(), Grant::see));
  EXPECT_FALSE(Policy::allows(Json::array({"see"}), Grant::see));
  EXPECT_FALSE(Policy::allows(Json{{"SEE", true}}, Grant::see));
}

TEST(LegacySudoersTest, RecognisesOnlyTheRetiredToolsLine) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"alice ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet", true},
      {"alice ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet\n", true},
      {"\n\nalice   ALL=(root)  NOPASSWD: /Library/ZELT/zelt-mollet\n\n", true},
      {" j.doe_2-x ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet ", true},
      {"\xC3\xA9lodie ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet", true},
      {"alice ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet\nbob ALL=(ALL) ALL\n", false},
      {"alice ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet.json", false},
      {"alice\tALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet", false},
      {"al!ce ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet", false},
      {"alice ALL=(ALL) NOPASSWD: /Library/ZELT/zelt-mollet", false},
      {"alice ALL=(root) PASSWD: /Library/ZELT/zelt-mollet", false},
      {"alice ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet, /bin/sh", false},
      {"ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet", false},
      {"\xFF ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Policy::isLegacySudoers(c.text), c.want) << c.text;
}

TEST(CleanByTest, TrimsThenRemovesControlsThenCuts) {
  struct Case {
    std::optional<std::string_view> by;
    std::string want;
  };
  const std::string twoHundred(200, 'x');
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "e\xCC\x81";  // one character, two code points
    return s;
  }();
  const Case cases[] = {
      {std::nullopt, "unnamed"},
      {"", "unnamed"},
      {"   ", "unnamed"},
      {"\x01\x07\x7f", "unnamed"},
      {" \t\n\xE2\x80\xA8\xC2\xA0", "unnamed"},  // line separator, no-break space
      {"  fleet  ", "fleet"},
      {"fl\teet", "fleet"},
      {"\x07  ops", "  ops"},  // trimming came first, so the spaces stay
      {"ops  \x1b", "ops  "},
      {"a\xE2\x80\x8B"
       "b\xEF\xBB\xBF"
       "c",
       "abc"},  // zero-width space and BOM (Cf)
      {"ops \xE2\x80\x94 night", "ops \xE2\x80\x94 night"},
      {twoHundred, std::string(120, 'x')},
      {accents, accents.substr(0, 120 * 3)},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Policy::cleanBy(c.by), c.want) << (c.by ? *c.by : "<absent>");
  }
}

}  // namespace
}  // namespace probe
