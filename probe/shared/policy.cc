// The action table's checks and the argument rules of the probe's policy.
#include "probe/shared/policy.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "probe/shared/fields.h"
#include "probe/shared/text.h"

namespace probe::Policy {

using fields::digits;
using fields::lastComponent;
using fields::signedInteger;
using fields::split;

namespace {

// Shared by both endable overloads and, through the span, by wouldBreak. Static storage keeps that
// span valid.
constexpr std::array<std::string_view, 3> kEndable = {"fseventsd", "mds", "mds_stores"};

}  // namespace

// Looks the name up and checks only that an argument is there or not; what it says is left to the
// action's own reader.
base::Result<ProbeAction> action(std::string_view name, std::optional<std::string_view> arg) {
  const auto row = std::find_if(kActions.begin(), kActions.end(),
                                [&](const ProbeAction& a) { return a.name == name; });
  if (row == kActions.end()) {
    std::vector<std::string_view> names;
    for (const ProbeAction& a : kActions) names.push_back(a.name);
    return refuse(
        fmt::format("not an action here: {} — only {}", quoted(name), fmt::join(names, ", ")));
  }
  // An empty argument counts as none, so it is refused where one is needed and accepted where none
  // is.
  const bool present = arg.has_value() && !arg->empty();
  if (present != row->takesArg) {
    return refuse(fmt::format("{} {}", row->name,
                              row->takesArg ? "takes one argument" : "takes no argument"));
  }
  return *row;
}

// The name is later joined to a directory, so "/" is outside the accepted characters and ".." is
// refused, which keeps the result directly inside kPanicDir.
bool isPanicName(std::string_view name) {
  if (!name.starts_with("panic-full-")) return false;
  if (!name.ends_with(".panic")) return false;
  if (name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return name.find("..") == std::string_view::npos;
}

base::Result<std::string> panicPath(std::string_view name) {
  if (!isPanicName(name)) return refuse("not a panic report name: " + quoted(name));
  return fmt::format("{}/{}", kPanicDir, name);
}

std::span<const std::string_view> endable() { return kEndable; }

// Asks pathOf for the program now behind the pid and needs both a path under /System/ and an
// endable last component. "/tmp/mds" fails the first test, so a borrowed name is not enough.
base::Result<EndTarget> endable(std::string_view text, const PathOf& pathOf) {
  const auto pid = digits(text, std::numeric_limits<std::int32_t>::max());
  // 0 and 1 are refused along with malformed text, before any lookup.
  if (!pid || *pid < 2) return refuse("not a pid: " + quoted(text));
  const auto id = static_cast<std::int32_t>(*pid);

  // An empty pathOf, a missing path and an empty path all end in the same refusal.
  const std::optional<std::string> path = pathOf ? pathOf(id) : std::nullopt;
  if (!path || path->empty()) return refuse(fmt::format("no process {}", id));

  if (path->starts_with("/System/") &&
      std::find(kEndable.begin(), kEndable.end(), lastComponent(*path)) != kEndable.end()) {
    return EndTarget{id, *path};
  }
  return refuse(fmt::format("{} is {} — only {} under /System may be ended", id, *path,
                            fmt::join(kEndable, ", ")));
}

// Reads "[days-][hours:]minutes:seconds". "2-03:04:05" gives ((2*24+3)*60+4)*60+5 = 183845, and
// "05:07" gives 307. Pieces are not held to clock ranges, so "90:00" is 5400. A fraction such as
// "0:01.5" gives nullopt.
std::optional<std::int64_t> seconds(std::string_view text) {
  std::int64_t days = 0;
  // The first "-" ends the day count, so text that begins with "-" has an empty count and gives
  // nullopt.
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    const auto d = signedInteger(text.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    text = text.substr(dash + 1);
  }
  std::vector<std::int64_t> parts;
  for (std::string_view piece : split(text, ':')) {
    const auto v = signedInteger(piece);
    if (!v) return std::nullopt;
    parts.push_back(*v);
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const std::int64_t hours = parts.size() == 3 ? parts[0] : 0;
  const std::int64_t minutes = parts[parts.size() - 2];
  const std::int64_t secs = parts.back();

  std::int64_t total = 0;
  // Each step works on the total of the one before it, and the chain stops at the first overflow,
  // so a wrapped total is not returned.
  if (__builtin_mul_overflow(days, 24, &total) || __builtin_add_overflow(total, hours, &total) ||
      __builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, minutes, &total) ||
      __builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, secs, &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<std::int64_t> port(std::string_view text) {
  // The last colon is used because an IPv6 address has its own: "[::1]:631" gives 631. "*:*" gives
  // nullopt.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return digits(text.substr(colon + 1), std::numeric_limits<std::int64_t>::max());
}

// Only a JSON true grants. A missing key, 1, "true" or a document that is not an object all count
// as not given.
bool allows(const Json& grants, Grant grant) {
  if (!grants.is_object()) return false;
  const auto it = grants.find(grant.rawValue());
  return it != grants.end() && it->is_boolean() && it->get<bool>();
}

// True only for a text whose single non-empty line reads "<user> ALL=(root) NOPASSWD: " and then
// the first legacy path. A second rule or a comment line makes it false.
bool isLegacySudoers(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() != 1) return false;

  std::vector<std::string_view> fields;
  // Runs of spaces collapse because empty fields are dropped. A tab does not separate, so it stays
  // inside a field and fails the comparison.
  for (std::string_view field : split(lines[0], ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  if (fields.size() != 4) return false;

  // The user name; invalid UTF-8 decodes to U+FFFD, which is neither.
  for (char32_t c : decodeUtf8(fields[0])) {
    if (!isLetterOrDigit(c) && c != U'.' && c != U'_' && c != U'-') return false;
  }
  return fields[1] == "ALL=(root)" && fields[2] == "NOPASSWD:" &&
         fields[3] == Probe::kLegacyFiles[0];
}

std::string cleanBy(std::optional<std::string_view> by) {
  const std::u32string text = decodeUtf8(by.value_or(std::string_view()));

  // Trimming comes first: a control character at either end shields the
  // white space behind it, which stays once the control character is gone.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isWhiteSpace(text[begin])) ++begin;
  while (end > begin && isWhiteSpace(text[end - 1])) --end;

  std::u32string kept;
  for (size_t i = begin; i < end; ++i) {
    if (!isControlOrFormat(text[i])) kept += text[i];
  }
  // Covers an absent or empty name and one of only white space or only control characters.
  if (kept.empty()) return "unnamed";
  // Cutting comes last, so removed characters do not use up the limit.
  return firstCharacters(encodeUtf8(kept), kByMaxCharacters);
}

}  // namespace probe::Policy
