#include "http/header.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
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
  EXPECT_TRUE(h.HasToken("Connection", "CLOSE"));
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_FALSE(h.HasToken("Upgrade", "websocket"));
}

}  // namespace
}  // namespace http
