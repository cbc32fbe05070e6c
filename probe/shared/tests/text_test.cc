// Cutting by user-perceived characters and the quoted form of refusals.
#include "probe/shared/text.h"

#include <gtest/gtest.h>

namespace probe {
namespace {

TEST(QuotedTest, EscapesQuotesBackslashesAndAsciiControls) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {"PANICS", R"("PANICS")"},
      {R"(a"b'c\d)", R"("a\"b\'c\\d")"},
      {std::string_view("\0\t\n\r", 4), R"("\0\t\n\r")"},
      {"\x01\x1b\x1f\x7f", R"("\u{01}\u{1B}\u{1F}\u{7F}")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"a b/c:d", R"("a b/c:d")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.text), c.want);
}

TEST(FirstCharactersTest, CutsAtUserPerceivedCharacters) {
  const std::string e = "e\xCC\x81";                                          // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // regional indicators F R
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {e + e + e, 2, e + e},
      {family + "x", 1, family},
      {flag + flag, 1, flag},
      {"a\r\nb", 2, "a\r\n"},
      {"\xE2\x80\x94\xE2\x80\x94", 1, "\xE2\x80\x94"},
      {"a\xFF"
       "bc",
       2, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstCharacters(c.text, c.n), c.want) << c.text;
}

TEST(Utf8Test, ReplacesInvalidSequences) {
  EXPECT_EQ(validUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(validUtf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(validUtf8("\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");  // a surrogate
  EXPECT_EQ(decodeUtf8("a\xC3\xA9\xFF"), U"a\u00E9\uFFFD");
  EXPECT_EQ(encodeUtf8(U"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace probe
