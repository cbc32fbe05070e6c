/*
 * Checks the text helpers against Go's output: quoting, durations, RFC 3339 times, local time
 * stamps and lists. Most tests are tables of exact strings, and the writers and parsers are also
 * checked against each other by reading back what was written. Durations and times are counts of
 * nanoseconds, so many rows sit at the ends of a 64-bit count, where a careless step would
 * overflow. The local time tests depend on the TZ variable, which LocalZone sets for one block and
 * then restores.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

namespace base {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"dev-0123456789ab", R"("dev-0123456789ab")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays as it is.
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // an encoded U+FFFD is a valid rune
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, past U+10FFFF.
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Valid runes that are not printable: spaces other than U+0020, format
      // and control characters, private use, separators.
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
}

// Durations as the system writes them, and the values they stand for.
struct DurationCase {
  std::string_view text;
  Duration value;
};
// Used in both directions, by the formatter and by the parser, so a row must have the spelling
// that the formatter writes; other accepted spellings belong in ParsesOtherSpellings. The last two
// rows are the ends of the range: 2562047 h, 47 min and 16 s make 9223372036 s. The negative end
// is one nanosecond larger in size than the positive one, so it cannot be handled by negating a
// positive 64-bit count.
const DurationCase kDurations[] = {
    {"0s", 0ns},
    {"1ns", 1ns},
    {"1.1\xC2\xB5s", 1100ns},
    {"999.999999ms", 999999999ns},
    {"500ms", 500ms},
    {"2s", 2s},
    {"4.5s", 4500ms},
    {"1m0s", 1min},
    {"1m5s", 65s},
    {"15m0s", 15min},
    {"59m0s", 59min},
    {"1h5m0s", 65min},
    {"24h0m0s", 24h},
    {"1.000000001s", 1s + 1ns},
    {"-2s", -2s},
    {"-1.5\xC2\xB5s", -1500ns},
    {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
    {"-2562047h47m16.854775808s", Duration(std::numeric_limits<int64_t>::min())},
};

TEST(Duration, FormatsAsGoDoes) {
  for (const auto& c : kDurations) EXPECT_EQ(FormatDuration(c.value), c.text);
}

TEST(Duration, ParsesWhatItFormats) {
  for (const auto& c : kDurations) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(*d, c.value) << c.text;
  }
}

TEST(Duration, ParsesOtherSpellings) {
  // Zero is the one number that needs no unit. Microseconds may be written with "u", the micro
  // sign (C2 B5) or the Greek mu (CE BC). A fraction finer than a nanosecond is cut: 1.0000000009s
  // has 0.9 ns left over and reads as 1s.
  const DurationCase cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"5m", 5min},
      {"1h", 1h},
      {"2m", 2min},
      {"30m", 30min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"+4.5s", 4500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"1.0000000009s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(*d, c.value) << c.text;
  }
}

TEST(Duration, RefusesWithGoErrors) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // A unit runs up to the next digit or dot, so the space in "1s " becomes part of an unknown
  // unit, and "1s2" fails on the 2 that has none. Values past the range are refused and not
  // clamped: 3000000h exceeds the limit of about 2562047h, and 9223372036854775808ns fits only
  // with a minus sign. The unit in a message is quoted as Quote would do it, with non-ASCII bytes
  // escaped even where they are valid UTF-8.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.err);
  }
}

// Takes the time of day as an offset from midnight UTC, so the result does not depend on the
// process's zone.
WallTime At(std::chrono::year_month_day day, Duration since_midnight) {
  return WallTime(sys_days(day)) + since_midnight;
}

TEST(RFC3339, FormatsInUTC) {
  using std::chrono::December;
  const WallTime t = At(2026y / December / 21, 20h + 3min + 51s);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-21T20:03:51Z");
  EXPECT_EQ(FormatRFC3339(t + 999ms), "2026-12-21T20:03:51Z") << "the fraction is cut, not rounded";
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-21T20:03:51Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 500ms), "2026-12-21T20:03:51.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 1ns), "2026-12-21T20:03:51.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789ns), "2026-12-21T20:03:51.123456789Z");
  // Half a second before 1970 the count is negative. Cutting the fraction has to round down to -1
  // s; rounding toward zero would print the first second of 1970.
  EXPECT_EQ(FormatRFC3339(At(1969y / December / 31, 23h + 59min + 59s) + 500ms),
            "1969-12-31T23:59:59Z");
  // Year 1 lies far outside what a 64-bit nanosecond count can reach, so both writers must
  // recognize kZeroTime as a special value.
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, ParsesOffsetsAndFractionsToTheInstant) {
  using std::chrono::December;
  using std::chrono::February;
  struct Case {
    std::string_view in;
    WallTime want;
  };
  const WallTime base = At(2026y / December / 20, 13h + 7min + 12s);
  // The offset is subtracted to reach UTC: 14:07:12+01:00 is 13:07:12, and 07:37:12-05:30 is
  // 13:07:12 as well. With +11:00 the date moves back a day too. A comma may stand for the decimal
  // point, and digits after the ninth are dropped.
  const Case cases[] = {
      {"2026-12-20T13:07:12Z", base},
      {"2026-12-20T14:07:12+01:00", base},
      {"2026-12-20T07:37:12-05:30", base},
      {"2026-12-21T00:07:12+11:00", base},
      {"2026-12-20T13:07:12+00:00", base},
      {"2026-12-20T13:07:12.5Z", base + 500ms},
      {"2026-12-20T13:07:12,5Z", base + 500ms},
      {"2026-12-20T14:07:12.000000001+01:00", base + 1ns},
      {"2026-12-20T13:07:12.1234567891234Z", base + 123456789ns},
      {"2024-02-29T00:00:00Z", At(2024y / February / 29, 0s)},
      {"0001-01-01T00:00:00Z", kZeroTime},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(*t, c.want) << c.in;
  }
  // What the writers produce reads back to the same instant.
  for (WallTime t : {base, base + 1ns, base + 250ms, kZeroTime}) {
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)).value(), t);
  }
}

TEST(RFC3339, ReadsEveryYearAndHoldsTheFarOnesAtTheClocksEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;  // as FormatRFC3339Nano writes the result
  };
  // A date outside the clock's range is held at the nearest end and not refused or wrapped. The
  // ends are whole seconds, 00:12:44 in 1677 and 23:47:16 in 2262, so the held value prints
  // without a fraction. Just the exact zero time keeps its year: one second later is already moved
  // to 1677. Offsets are no exception, as the +02:00 row shows.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},  // the zero time, unchanged
      {"0001-01-01T00:00:01Z", "1677-09-21T00:12:44Z"},
      {"0001-06-15T12:00:00+02:00", "1677-09-21T00:12:44Z"},
      {"1677-01-01T00:00:00Z", "1677-09-21T00:12:44Z"},
      {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z"},  // the first whole second held exactly
      {"1677-09-21T00:12:43.9Z", "1677-09-21T00:12:44Z"},
      {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},  // the last whole second held exactly
      {"2262-04-11T23:47:16.9Z", "2262-04-11T23:47:16Z"},
      {"2263-01-01T00:00:00Z", "2262-04-11T23:47:16Z"},
      {"3000-01-01T00:00:00Z", "2262-04-11T23:47:16Z"},
      {"9999-12-31T23:59:59.999999999Z", "2262-04-11T23:47:16Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want) << c.in;
    // The held instant reads back as itself.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*t)).value(), *t) << c.in;
  }
  // Holding the value keeps comparisons right: a date in year 1 is still in the past and one in
  // 9999 still in the future, which a wrapped count could reverse.
  const WallTime now = std::chrono::system_clock::now();
  EXPECT_LT(ParseRFC3339("0001-01-02T00:00:00Z").value(), now);
  EXPECT_GT(ParseRFC3339("9999-12-31T23:59:59Z").value(), now);
}

TEST(RFC3339, RefusesWithGoErrors) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // There are two kinds of message. Text that does not fit the layout names the layout, the text
  // where reading stopped and the element expected there; a well-formed number that is too large
  // names just its field. 2026 is no leap year, so February 29 is refused here though 2024 accepts
  // it. A second of 60 is refused, and a dot without digits is not a fraction, so ".Z" is taken
  // for a bad zone.
  const Case cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2026-12-21 20:03:51Z",
       R"(parsing time "2026-12-21 20:03:51Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 20:03:51Z" as "T")"},
      {"2026-12-21T20:03:51",
       R"(parsing time "2026-12-21T20:03:51" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-21T2:03:51Z",
       R"(parsing time "2026-12-21T2:03:51Z" as "2006-01-02T15:04:05Z07:00": cannot parse "2" as "15")"},
      {"2026-12-21T20:03:51+24:00",
       R"(parsing time "2026-12-21T20:03:51+24:00" as "2006-01-02T15:04:05Z07:00": cannot parse "+24:00" as "Z07:00")"},
      {"2026-12-21T20:03:51.Z",
       R"(parsing time "2026-12-21T20:03:51.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-12-21T20:03:51Zjunk",
       R"(parsing time "2026-12-21T20:03:51Zjunk": extra text: "junk")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-12-21T24:00:00Z", R"(parsing time "2026-12-21T24:00:00Z": hour out of range)"},
      {"2026-12-21T20:60:00Z", R"(parsing time "2026-12-21T20:60:00Z": minute out of range)"},
      {"2026-12-21T20:03:60Z", R"(parsing time "2026-12-21T20:03:60Z": second out of range)"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().text(), c.err);
  }
}

// Runs the body with TZ set, restoring the process's zone afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned. tzset then
    // makes the C library take up the new value.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means that TZ was not set at all, which the destructor restores by removing it; a
  // variable set to an empty string is a different state.
  std::optional<std::string> old_;
};

TEST(LocalTime, WritesTheZoneOffsetAndLogStamp) {
  using std::chrono::December;
  const WallTime t = At(2026y / December / 20, 13h + 19min + 48s) + 250ms;
  {
    // In a POSIX TZ string the sign is reversed: "CET-1" lies one hour east of UTC, so 13:19:48
    // becomes 14:19:48+01:00. For the same reason "XXX+5:30" below gives -05:30 and 07:49:48.
    LocalZone zone("CET-1");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-12-20T14:19:48+01:00");
    EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-20T14:19:48.25+01:00");
    EXPECT_EQ(FormatLocalLogTime(t), "2026/12/20 14:19:48");
    EXPECT_EQ(ParseRFC3339(FormatRFC3339NanoLocal(t)).value(), t);
  }
  {
    LocalZone zone("XXX+5:30");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-12-20T07:49:48-05:30");
    EXPECT_EQ(FormatLocalLogTime(t), "2026/12/20 07:49:48");
  }
  {
    // A zero offset is written as "Z" and not as "+00:00", even by the local writer.
    LocalZone zone("UTC0");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-12-20T13:19:48Z");
  }
}

TEST(Lists, PrintAsGoDoes) {
  // The items are separated by one space and written without quotes, so the text shows a list but
  // does not mark where an item containing spaces would end.
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"100.83.0.2:51820"}), "[100.83.0.2:51820]");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  // The separator goes between items, so an empty list gives an empty string.
  EXPECT_EQ(Join({}, ", "), "");
}

}  // namespace
}  // namespace base
