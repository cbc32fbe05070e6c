/*
 * Checks the two rules that decide which paths a queue lane takes, without opening any connection.
 * The first test feeds prefixes to CheckLanePrefix and compares the exact error text. The second
 * builds a Lane, which trims its prefixes, and asks it about paths on either side of a segment
 * boundary.
 */
#include <gtest/gtest.h>

#include "upstream/lane.h"

namespace upstream {
namespace {

// One trailing slash passes, but an empty segment inside the path does not. An escape such as %62
// is refused rather than decoded to "b", and the tab comes back escaped in the message.
TEST(LanePrefixTest, CheckLanePrefix) {
  struct Case {
    const char* prefix;
    const char* err;  // "" for none
  } cases[] = {
      {"/jobs", ""},
      {"/jobs/", ""},
      {"/a/b/c", ""},
      {"jobs", "queue lane prefix \"jobs\" does not start with /"},
      {"", "queue lane prefix \"\" does not start with /"},
      {"/", "queue lane prefix \"/\" names no segment; it would take every path"},
      {"///", "queue lane prefix \"///\" names no segment; it would take every path"},
      {"/jobs?x", "queue lane prefix \"/jobs?x\" is not a plain path"},
      {"/jo%62s", "queue lane prefix \"/jo%62s\" is not a plain path"},
      {"/a b", "queue lane prefix \"/a b\" is not a plain path"},
      {"/a\tb", "queue lane prefix \"/a\\tb\" is not a plain path"},
      {"/a#b", "queue lane prefix \"/a#b\" is not a plain path"},
      {"/a//b", "queue lane prefix \"/a//b\" has an empty or dot segment"},
      {"/a/./b", "queue lane prefix \"/a/./b\" has an empty or dot segment"},
      {"/..", "queue lane prefix \"/..\" has an empty or dot segment"},
  };
  for (const auto& c : cases) {
    auto st = CheckLanePrefix(c.prefix);
    if (*c.err == '\0') {
      EXPECT_TRUE(st) << c.prefix << ": " << st.error().text();
    } else {
      // This must be an ASSERT, since the next line reads the error, which exists only on failure.
      ASSERT_FALSE(st) << c.prefix;
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
}

TEST(LanePrefixTest, CoversWholeSegmentsOnly) {
  EXPECT_EQ(Lane::New(0, {"/jobs"}), nullptr);
  // Nothing has to listen on port 7000, because the test only reads the lane's settings and
  // counters.
  auto lane = Lane::New(7000, {"/jobs/", "/q/v1"});
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(lane->Prefixes(), (std::vector<std::string>{"/jobs", "/q/v1"}));
  EXPECT_EQ(lane->Addr(), "127.0.0.1:7000");
  struct Case {
    const char* path;
    bool covered;
  } cases[] = {
      {"/jobs", true}, {"/jobs/", true},  {"/jobs/7", true}, {"/jobsx", false}, {"/job", false},
      {"/", false},    {"/q/v1/a", true}, {"/q/v2", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lane->Covers(c.path), c.covered) << c.path;
  EXPECT_EQ(lane->Fallbacks(), 0u);
  EXPECT_FALSE(lane->Wedged());
  EXPECT_FALSE(lane->FallingBack());
}

}  // namespace
}  // namespace upstream
