/*
 * Checks FlagSet and ParseGoInt by their exact results and error texts. ParseWith sets up one
 * fixed tool with five flags, parses the arguments it is given and returns a Parsed holding the
 * values, the status, the leftover arguments and the printed output. The FlagSet tests look at
 * that record, so a change to a flag, default or help text in ParseWith also changes the usage
 * text that the help test spells out. ParseGoInt is called directly, from a table.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  bool verbose = false;
  std::string dir;
  int64_t port = 0;
  Duration wait{};
  std::vector<std::string> tags;
  std::string out;
  Status st;
  std::vector<std::string> rest;
};

// The set holds pointers into p and lambdas that refer to it, so p has to be declared first and
// outlive the parsing. The default of 3737 differs from the 0 that Parsed starts with, which shows
// whether the registered default was written.
Parsed ParseWith(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("tool", [&p](std::string_view s) { p.out += s; });
  fs.Bool("verbose", &p.verbose, false, "say more");
  fs.String("dir", &p.dir, "", "where to work");
  fs.Int("port", &p.port, 3737, "the port");
  fs.Duration("wait", &p.wait, Duration{}, "how long");
  // Runs once for each occurrence of the flag, so "-tag x -tag=y" collects both values. A failure
  // returned here becomes the tail of the message that Parse reports.
  fs.Func("tag", "a tag; repeatable", [&p](std::string_view v) -> Status {
    if (v.empty()) return Failf("a tag is not empty");
    p.tags.emplace_back(v);
    return Ok();
  });
  p.st = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, AcceptsTheGoForms) {
  // One list mixes one and two dashes, "=" and a separate value. The port stays 8, since "-port=9"
  // comes after "rest", where parsing has already stopped.
  auto p = ParseWith({"-dir=/a", "--port", "8", "-verbose", "--wait=1.5s", "-tag", "x", "-tag=y",
                      "-dir", "/b", "rest", "-port=9"});
  ASSERT_TRUE(p.st) << p.st.error().text();
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.dir, "/b");  // the last occurrence wins
  EXPECT_EQ(p.port, 8);
  EXPECT_EQ(p.wait, 1500ms);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"x", "y"}));
  // Parsing stops at the first argument that is not a flag.
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-port=9"}));
  EXPECT_TRUE(p.out.empty());
}

TEST(FlagSet, BooleansTakeNoNextArgumentAndTerminatorsEndTheFlags) {
  // A boolean leaves the next argument alone, so "false" counts as the first non-flag; turning the
  // flag off needs "-verbose=false".
  auto p = ParseWith({"-verbose", "false"});
  ASSERT_TRUE(p.st);
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.rest, std::vector<std::string>{"false"});

  // The "--" ends the flags and is dropped from the rest, while a lone "-" further down is an
  // ordinary argument and is kept.
  p = ParseWith({"-verbose=false", "--", "-port=1"});
  ASSERT_TRUE(p.st);
  EXPECT_FALSE(p.verbose);
  EXPECT_EQ(p.port, 3737);
  EXPECT_EQ(p.rest, std::vector<std::string>{"-port=1"});

  p = ParseWith({"-", "-port=1"});
  ASSERT_TRUE(p.st);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-", "-port=1"}));
}

TEST(FlagSet, FailuresWriteTheErrorThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-tag="}, "invalid value \"\" for flag -tag: a tag is not empty"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = ParseWith(c.args);
    ASSERT_FALSE(p.st) << c.error;
    EXPECT_EQ(p.st.error().text(), c.error);
    // The extra character takes in the newline, which proves that the error is a whole line and
    // comes first in the output.
    EXPECT_EQ(p.out.substr(0, c.error.size() + 1), c.error + "\n");
    EXPECT_NE(p.out.find("Usage of tool:\n"), std::string::npos) << c.error;
  }
}

TEST(FlagSet, HelpPrintsTheUsageSortedByName) {
  // Neither name is registered, yet both give ErrFlagHelp and the usage without an error line
  // before it. Only the port shows a default, as the others are empty, false or zero.
  for (const char* h : {"-h", "--help"}) {
    auto p = ParseWith({h});
    ASSERT_FALSE(p.st);
    EXPECT_TRUE(Is(p.st.error(), ErrFlagHelp));
    EXPECT_EQ(p.out,
              "Usage of tool:\n"
              "  -dir string\n"
              "    \twhere to work\n"
              "  -port int\n"
              "    \tthe port (default 3737)\n"
              "  -tag value\n"
              "    \ta tag; repeatable\n"
              "  -verbose\n"
              "    \tsay more\n"
              "  -wait duration\n"
              "    \thow long\n");
  }
}

TEST(ParseGoInt, ReadsEveryBaseAndRefusesWhatGoRefuses) {
  // A null error marks a row that must parse. A leading 0 means octal, so "017" is 1*8+7 = 15 and
  // "08" fails on its digit 8. An underscore may follow a base prefix but may not be doubled or
  // lead the number.
  struct Case {
    const char* in;
    int64_t want;
    const char* error;
  } cases[] = {
      {"22", 22, nullptr},
      {"+22", 22, nullptr},
      {"-1", -1, nullptr},
      {"0x1F", 31, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0x_1_0", 16, nullptr},
      {"0", 0, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"1_000", 1000, nullptr},
      {"_1", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"", 0, "parse error"},
      {"12a", 0, "parse error"},
      {"0x__1", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseGoInt(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace base
