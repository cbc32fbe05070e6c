// Go-style texts: %q quoting, durations, RFC 3339 times and list printing.
//
// These are the spellings the system writes into messages, logs and files,
// so each function reproduces Go's output byte for byte:
//
//   Quote("a\tb")                      -> "\"a\\tb\""
//   FormatDuration(4500ms)             -> "4.5s"     ("1m0s", "500ms", "1h5m0s")
//   ParseDuration("1h5m")              -> 65 min
//   FormatRFC3339(t)                   -> "2026-12-21T20:03:51Z"
//   FormatRFC3339Nano(t)               -> "2026-12-21T20:03:51.5Z"
//   FormatList({"a", "b"})             -> "[a b]"
//
// Each concern has its own file: quote.cc, duration.cc, rfc3339.cc, list.cc.
//
// Time points: WallTime{} (the clock's epoch) stands for Go's zero time, the
// "never set" value. It is written as "0001-01-01T00:00:00Z" and that text is
// read back as WallTime{}, so a zero time survives a file round trip. Other
// instants are held in WallTime's range (nanoseconds: 1677-09-21T00:12:44Z to
// 2262-04-11T23:47:16Z): ParseRFC3339 reads every year 0000-9999 and holds an
// instant beyond that range at its nearer end, so "9999-12-31T23:59:59Z"
// reads as the latest instant and compares after every clock reading.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// One rune decoded as Go's utf8.DecodeRuneInString does: an invalid or
// truncated sequence (overlong forms, surrogates, values past U+10FFFF
// included) gives width 1 and valid == false.
struct Rune {
  char32_t r;
  size_t width;
  bool valid;
};
Rune DecodeRune(std::string_view s);

// Go's strconv.Quote (the %q verb): double quotes around s; \a \b \f \n \r
// \t \v \\ \" escaped; other control bytes and bytes that are not valid UTF-8
// as \xNN; printable runes (letters, marks, numbers, punctuation, symbols and
// the ASCII space) kept; other runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "1ns", "1.5µs" (U+00B5), "500ms", "4.5s",
// "1m0s", "1h5m0s", "-2s".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: a possibly signed sequence of decimal numbers with
// optional fractions and units ("300ms", "-1.5h", "2h45m"); units ns, us, µs
// (U+00B5 or U+03BC), ms, s, m, h; "0" alone needs no unit. Errors are Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// The text Go writes for its zero time, and the time point standing for it.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
inline constexpr WallTime kZeroTime{};
inline bool IsZeroTime(WallTime t) { return t == kZeroTime; }

// RFC 3339 in UTC with whole seconds (the fraction is dropped, not rounded):
// "2026-12-21T20:03:51Z".
std::string FormatRFC3339(WallTime t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros removed
// (Go's RFC3339Nano): "2026-12-21T20:03:51.5Z", "2026-12-21T20:03:51Z".
std::string FormatRFC3339Nano(WallTime t);
// The same two forms in the machine's local time zone with its offset
// ("2026-12-20T14:19:48+01:00"), "Z" when the offset is zero.
std::string FormatRFC3339Local(WallTime t);
std::string FormatRFC3339NanoLocal(WallTime t);

// Parses RFC 3339 ("2006-01-02T15:04:05Z07:00" with an optional fraction of
// up to nine significant digits, "Z" or a "+hh:mm"/"-hh:mm" offset) to the
// instant it names. Errors read as Go's time.Parse errors:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<WallTime> ParseRFC3339(std::string_view s);

// "2006/01/02 15:04:05" in the machine's local time zone: the log line stamp.
std::string FormatLocalLogTime(WallTime t);

// s without the white space at either end (space, \t, \n, \v, \f, \r, as
// Go's strings.TrimSpace treats ASCII; other runes are kept).
std::string_view TrimSpace(std::string_view s);

// The parts joined with sep between them (Go's strings.Join).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Go's %v of a list of strings: "[a b]", "[]" when empty.
std::string FormatList(const std::vector<std::string>& parts);

}  // namespace base
