// RFC 3339 times in Go's spellings (UTC and local, whole seconds and
// nanoseconds, Go's zero time), and the log line's local time stamp.
#include "base/text.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/internal/quote.h"

namespace base {

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Seconds from 1970 to Go's zero time, 0001-01-01T00:00:00Z.
constexpr int64_t kZeroTimeUnix = -62135596800;

// The first and last whole seconds WallTime can hold (a system_clock time
// point in nanoseconds: 1677-09-21T00:12:44Z and 2262-04-11T23:47:16Z).
constexpr int64_t kEarliestUnix = std::chrono::ceil<seconds>(WallTime::duration::min()).count();
constexpr int64_t kLatestUnix = std::chrono::floor<seconds>(WallTime::duration::max()).count();

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil CivilFromUnix(int64_t secs, uint32_t nanos) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60),
          nanos};
}

// Whole seconds since 1970 (floored) and the nanoseconds past them.
std::pair<int64_t, uint32_t> SplitTime(WallTime t) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<uint32_t>(frac)};
}

// The local time zone's offset east of UTC at an instant, in seconds.
int64_t LocalOffset(int64_t secs) {
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string FormatCivil(const Civil& c, bool nano, int64_t offset) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nano && c.nanos != 0) {
    std::string frac = fmt::format(".{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const char sign = offset < 0 ? '-' : '+';
    const int64_t mins = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, mins / 60, mins % 60);
  }
  return out;
}

std::string FormatTime(WallTime t, bool nano, bool local) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  auto [secs, nanos] = SplitTime(t);
  const int64_t offset = local ? LocalOffset(secs) : 0;
  return FormatCivil(CivilFromUnix(secs + offset, nanos), nano, offset);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::string FormatRFC3339(WallTime t) { return FormatTime(t, false, false); }
std::string FormatRFC3339Nano(WallTime t) { return FormatTime(t, true, false); }
std::string FormatRFC3339Local(WallTime t) { return FormatTime(t, false, true); }
std::string FormatRFC3339NanoLocal(WallTime t) { return FormatTime(t, true, true); }

Result<WallTime> ParseRFC3339(std::string_view s) {
  std::string_view value = s;
  // "cannot parse <rest> as <element>", as Go's time.Parse words it.
  const auto bad = [&](std::string_view rest, std::string_view elem) {
    return Failf("parsing time {} as {}: cannot parse {} as {}", TimeQuote(s),
                 TimeQuote(kRFC3339Layout), TimeQuote(rest), TimeQuote(elem));
  };
  const auto out_of_range = [&](std::string_view what) {
    return Failf("parsing time {}: {} out of range", TimeQuote(s), what);
  };
  const auto is_digit = [](std::string_view v, size_t i) {
    return i < v.size() && v[i] >= '0' && v[i] <= '9';
  };
  // Two digits of a fixed-width field.
  const auto two = [&](unsigned* out) {
    if (!is_digit(value, 0) || !is_digit(value, 1)) return false;
    *out = static_cast<unsigned>((value[0] - '0') * 10 + (value[1] - '0'));
    value.remove_prefix(2);
    return true;
  };
  const auto literal = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  Civil c{};
  if (!(is_digit(value, 0) && is_digit(value, 1) && is_digit(value, 2) && is_digit(value, 3))) {
    return bad(value, "2006");
  }
  c.year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);
  if (!literal('-')) return bad(value, "-");
  if (std::string_view hold = value; !two(&c.month)) return bad(hold, "01");
  if (c.month < 1 || c.month > 12) return out_of_range("month");
  if (!literal('-')) return bad(value, "-");
  if (std::string_view hold = value; !two(&c.day)) return bad(hold, "02");
  if (c.day > 31) return out_of_range("day");
  if (!literal('T')) return bad(value, "T");
  if (std::string_view hold = value; !two(&c.hour)) {
    // Go reads a one-digit hour and then refuses that digit alone.
    if (is_digit(hold, 0) && hold.size() > 1 && hold[1] == ':') hold = hold.substr(0, 1);
    return bad(hold, "15");
  }
  if (c.hour > 23) return out_of_range("hour");
  if (!literal(':')) return bad(value, ":");
  if (std::string_view hold = value; !two(&c.minute)) return bad(hold, "04");
  if (c.minute > 59) return out_of_range("minute");
  if (!literal(':')) return bad(value, ":");
  if (std::string_view hold = value; !two(&c.second)) return bad(hold, "05");
  if (c.second > 59) return out_of_range("second");

  // A fraction after the seconds, though the layout has none; digits past
  // the ninth are dropped.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && is_digit(value, 1)) {
    size_t n = 1;
    uint32_t nanos = 0;
    for (; is_digit(value, n); ++n) {
      if (n <= 9) nanos = nanos * 10 + static_cast<uint32_t>(value[n] - '0');
    }
    for (size_t k = n; k <= 9; ++k) nanos *= 10;
    c.nanos = nanos;
    value.remove_prefix(n);
  }

  int64_t offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    const std::string_view hold = value;
    if (value.size() < 6 || (value[0] != '+' && value[0] != '-') || value[3] != ':' ||
        !is_digit(value, 1) || !is_digit(value, 2) || !is_digit(value, 4) || !is_digit(value, 5)) {
      return bad(hold, "Z07:00");
    }
    const int hh = (value[1] - '0') * 10 + (value[2] - '0');
    const int mm = (value[4] - '0') * 10 + (value[5] - '0');
    if (hh > 23 || mm > 59) return bad(hold.substr(0, 6), "Z07:00");
    offset = (hh * 3600 + mm * 60) * (value[0] == '-' ? -1 : 1);
    value.remove_prefix(6);
  }
  if (!value.empty()) {
    return Failf("parsing time {}: extra text: {}", TimeQuote(s), TimeQuote(value));
  }
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return out_of_range("day");

  const int64_t secs = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 +
                       c.minute * 60 + c.second - offset;
  if (secs == kZeroTimeUnix && c.nanos == 0) return kZeroTime;
  // Every four-digit year is read, as the writers of stored documents use
  // them ("9999-12-31T23:59:59Z" for never). An instant outside WallTime's
  // range is held at the nearest whole second inside it, so it still
  // compares before or after every instant the clock can give.
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{c.nanos}, &ns)) {
    return WallTime(seconds(secs < 0 ? kEarliestUnix : kLatestUnix));
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(ns)));
}

std::string FormatLocalLogTime(WallTime t) {
  const auto secs = SplitTime(t).first;
  const Civil c = CivilFromUnix(secs + LocalOffset(secs), 0);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace base
