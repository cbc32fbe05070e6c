// The command line's small parts: taking an option, reading a record
// length, and the exit status an answer gives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/app/cli.h"

namespace probe {
namespace {

using Args = std::vector<std::string>;

// A match removes the name and the word after it from the vector and returns that word. With no
// match, or nothing after the name, the vector stays whole. From {"procs", "--by", "ops", "--by",
// "x"} one call gives "ops" and leaves the second pair in place.
TEST(CliParts, OptionTakesTheFirstMatchAndItsValue) {
  struct Case {
    Args in;
    std::optional<std::string> value;
    Args left;
  } cases[] = {
      {{"procs", "--by", "ops", "--by", "x"}, "ops", {"procs", "--by", "x"}},
      {{"procs", "--by"}, std::nullopt, {"procs", "--by"}},  // last: stays
      {{"procs"}, std::nullopt, {"procs"}},
      {{"--by", "--by"}, "--by", {}},
      {{"--BY", "ops"}, std::nullopt, {"--BY", "ops"}},
  };
  for (auto& c : cases) {
    Args a = c.in;
    EXPECT_EQ(CLI::option(a, "--by"), c.value);
    EXPECT_EQ(a, c.left);
  }
}

// The whole text must be the number, so a blank on either side or a lone sign gives nullopt.
// 9223372036854775808 is INT64_MAX + 1 and is refused rather than wrapped or clamped.
TEST(CliParts, ARecordLengthIsASignedDecimalWithin64Bits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> n;
  } cases[] = {
      {"12", 12},
      {"+3", 3},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(CLI::count(c.text), c.n) << c.text;
}

// Only the JSON boolean counts: the string "true" and the number 1 are not converted.
TEST(CliParts, OnlyOkTrueExitsZero) {
  EXPECT_EQ(CLI::exitStatus(Json{{"ok", true}}), 0);
  EXPECT_EQ(CLI::exitStatus(Json{{"ok", false}}), 2);
  EXPECT_EQ(CLI::exitStatus(Json{{"ok", "true"}}), 2);
  EXPECT_EQ(CLI::exitStatus(Json{{"ok", 1}}), 2);
  EXPECT_EQ(CLI::exitStatus(Json::object()), 2);  // a helper reply without "ok"
}

}  // namespace
}  // namespace probe
