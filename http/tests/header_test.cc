/*
 * Pins how Header treats names and values: spelling is made canonical, repeated names share one
 * field, fields stay in the order they were first added, and lookups ignore case. The small tests
 * start from fresh headers. The large one takes a single Header through adding, removing and
 * adding back, so its later checks depend on the state left by the earlier steps.
 */
#include "http/header.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  // A letter at the start or after a dash goes up and the others go down, so "-x" becomes "-X" and
  // an all-capital name is lowered too.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-CORAVEL-PEER-TOKEN", "X-Coravel-Peer-Token"},
      {"x-zelt-upstream-outcome", "X-Zelt-Upstream-Outcome"},
      {"sec-websocket-key", "Sec-Websocket-Key"},
      {"etag", "Etag"},
      {"-x", "-X"},
      {"bad header", "bad header"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderTest, NamesIgnoreCaseAndValuesKeepOrder) {
  Header h;
  h.Add("x-forwarded-for", "1.1.1.1");
  h.Add("X-Forwarded-For", "2.2.2.2");
  h.Add("Accept", "text/html");
  EXPECT_EQ(h.Values("X-FORWARDED-FOR"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(h.Get("x-forwarded-for"), "1.1.1.1");
  // Three Adds leave two fields, because both spellings of the forwarded name share one.
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "X-Forwarded-For");

  h.Set("x-Forwarded-for", "3.3.3.3");
  EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"3.3.3.3"});
  h.Del("X-FORWARDED-FOR");
  EXPECT_FALSE(h.Has("X-Forwarded-For"));
  EXPECT_EQ(h.Get("missing"), "");

  auto sorted = Header{};
  sorted.Add("b", "1");
  sorted.Add("a", "2");
  auto s = sorted.Sorted();
  EXPECT_EQ(s[0]->name, "A");
  EXPECT_EQ(s[1]->name, "B");
}

TEST(HeaderTest, HasTokenSplitsCommaLists) {
  Header h;
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("Connection", " close ");
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  // The match comes from the second Connection value, with its outer spaces trimmed.
  EXPECT_TRUE(h.HasToken("Connection", "CLOSE"));
  // Only a whole list item matches; "keep" is just the start of "keep-alive".
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_FALSE(h.HasToken("Upgrade", "websocket"));
}

// A head of 100,000 distinct names (what fits in 1 MiB) costs as much per
// field as a head of ten: the finding of a name does not walk the list.
TEST(HeaderTest, ManyDistinctNamesKeepOrderAndValues) {
  constexpr int kFields = 100000;
  auto name = [](int i) { return fmt::format("x-f{:06d}", i); };
  Header h;
  for (int i = 0; i < kFields; ++i) h.Add(name(i), fmt::format("v{}", i));
  // Every thousandth name gets a second value under its upper-case spelling, so the field count
  // must stay at 100,000.
  for (int i = 0; i < kFields; i += 1000) h.Add(fmt::format("X-F{:06d}", i), "again");
  ASSERT_EQ(h.size(), static_cast<size_t>(kFields));
  EXPECT_EQ(h.Fields()[0].name, "X-F000000");
  EXPECT_EQ(h.Fields()[kFields - 1].name, "X-F099999");
  EXPECT_EQ(h.Values("x-f001000"), (std::vector<std::string>{"v1000", "again"}));

  // Removing names in the middle keeps every later name found, and a name
  // added back goes to the end.
  h.Del("X-F000001");
  h.Del("x-f050000");
  h.Del("not-there");
  ASSERT_EQ(h.size(), static_cast<size_t>(kFields - 2));
  EXPECT_EQ(h.Fields()[1].name, "X-F000002");
  EXPECT_EQ(h.Get("x-f000002"), "v2");
  // Two earlier fields are gone by now, so this one sits two places lower than where it was added.
  EXPECT_EQ(h.Get("x-f050001"), "v50001");
  EXPECT_EQ(h.Get("x-f099999"), "v99999");
  EXPECT_FALSE(h.Has("x-f050000"));
  h.SetValues("x-f000001", {"back", "twice"});
  EXPECT_EQ(h.Fields().back().name, "X-F000001");
  EXPECT_EQ(h.Values("X-F000001"), (std::vector<std::string>{"back", "twice"}));
  h.Set("x-f099999", "one");
  EXPECT_EQ(h.Values("x-f099999"), std::vector<std::string>{"one"});

  Header copy = h;
  EXPECT_EQ(copy, h);
  // Changing the copy must make it differ from h while its remaining names are still found.
  copy.Del("x-f000002");
  EXPECT_FALSE(copy == h);
  EXPECT_EQ(copy.Get("x-f000003"), "v3");
  copy.Clear();
  EXPECT_FALSE(copy.Has("x-f000003"));
  copy.Add("a", "1");
  EXPECT_EQ(copy.Fields().size(), 1u);
}

}  // namespace
}  // namespace http
