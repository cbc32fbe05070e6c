// Go-style quoting, durations and RFC 3339 times.
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// One rune decoded as Go's utf8.DecodeRuneInString does: an invalid or
// truncated sequence (overlong forms, surrogates, values past U+10FFFF
// included) gives width 1 and valid == false.
struct Rune {
  char32_t r;
  size_t width;
  bool valid;
};

Rune DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
  }
  char32_t r = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, n, true};
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space. ICU's u_isprint also admits other spaces, so ask for the
// general category instead.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The time package's own quoting, used in its error texts: every byte that
// is not printable ASCII becomes \xNN (unlike strconv.Quote).
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x80 || b < 0x20) {
      AppendHexByte(out, b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune ru = DecodeRune(s);
    if (!ru.valid) {
      AppendHexByte(out, static_cast<uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = ru.r;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, ru.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexByte(out, static_cast<uint8_t>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          }
      }
    }
    s.remove_prefix(ru.width);
  }
  out += '"';
  return out;
}

// --- durations ---

namespace {

// Writes the fraction of v below 10^prec (trailing zeros and a bare point
// omitted) and returns v / 10^prec. The text is built backwards.
uint64_t FormatFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FormatInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  // Two's complement negation in unsigned arithmetic covers the minimum.
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;

  std::string rev;  // the text, last character first
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5 MICRO SIGN, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFrac(rev, u, prec);
    FormatInt(rev, u);
  } else {
    rev += 's';
    u = FormatFrac(rev, u, 9);
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FormatInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  const auto invalid = [&] { return Failf("time: invalid duration {}", TimeQuote(orig)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;  // integer part, fraction digits
    double scale = 1;       // value = v + f / scale

    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();

    // The integer part; overflow is an invalid duration.
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction; digits past the precision are skipped, not refused.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // ".s" or "-.s"

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return Failf("time: missing unit in duration {}", TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Failf("time: unknown unit {} in duration {}", TimeQuote(unit_text), TimeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f * unit / scale is at most an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// --- RFC 3339 ---

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Seconds from 1970 to Go's zero time, 0001-01-01T00:00:00Z.
constexpr int64_t kZeroTimeUnix = -62135596800;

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
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60), nanos};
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
  c.year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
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
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{c.nanos}, &ns)) {
    return out_of_range("time");
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(ns)));
}

std::string FormatLocalLogTime(WallTime t) {
  const auto secs = SplitTime(t).first;
  const Civil c = CivilFromUnix(secs + LocalOffset(secs), 0);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// --- lists ---

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& parts) {
  return "[" + Join(parts, " ") + "]";
}

}  // namespace base
