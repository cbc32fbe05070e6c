// Readers of the policy's small text fields.
#include "probe/shared/fields.h"

#include <limits>

namespace probe::fields {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII digits, at least one, no sign, within max.
std::optional<std::uint64_t> magnitude(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> digits(std::string_view text, std::int64_t max) {
  const auto v = magnitude(text, static_cast<std::uint64_t>(max));
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// A decimal integer with an optional leading sign, within 64 bits.
std::optional<std::int64_t> signedInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The most negative value's magnitude is one more than the largest value.
  const auto v = magnitude(text, negative ? kMax + 1 : kMax);
  if (!v) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(sep, from);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(from));
      return pieces;
    }
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

std::string_view lastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace probe::fields
