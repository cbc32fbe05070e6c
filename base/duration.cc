// Go-style durations: time.Duration's text and time.ParseDuration.
#include "base/text.h"

#include <cstdint>

#include "base/internal/quote.h"

namespace base {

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

}  // namespace base
