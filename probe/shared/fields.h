// Readers of the small text fields the policy parses: decimal numbers, split
// pieces and path components. Internal to probe/shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace probe::fields {

// Only ASCII digits, at least one, no sign, at most max.
std::optional<std::int64_t> digits(std::string_view text, std::int64_t max);
// A decimal integer with an optional leading "+" or "-", within 64 bits.
std::optional<std::int64_t> signedInteger(std::string_view text);
// The pieces between every `sep`, empty pieces kept.
std::vector<std::string_view> split(std::string_view text, char sep);
// The text after the last "/" (all of it when there is none).
std::string_view lastComponent(std::string_view path);

}  // namespace probe::fields
