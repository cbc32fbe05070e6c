// The system-account line, read from login.defs on Linux.
#include "probe/shared/accounts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace probe {

namespace {

// A login.defs number: decimal, 0x hex or 0 octal, nothing after it.
std::optional<std::uint32_t> number(std::string_view text) {
  // strtoull takes a sign and would wrap "-1" round to a huge value, so signs are refused first.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  const std::string s(text);
  // strtoull reports overflow through errno alone and never clears it.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "999", "0x3e7" and "01747" all give 999.
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size() || v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> setting(std::string_view text, std::string_view key) {
  std::optional<std::uint32_t> found;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    // npos is the largest size_t, so the minimum is whichever separator exists, and npos if
    // neither does.
    const size_t sep = std::min(line.find(' '), line.find('\t'));
    // The whole name must match, so SYS_UID_MIN is not taken for UID_MIN.
    if (sep == std::string_view::npos || line.substr(0, sep) != key) continue;
    std::string_view value = line.substr(sep);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    // A value may be quoted.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A value that is not a number leaves an earlier good one in force.
    if (auto n = number(value)) found = n;  // the last setting counts
  }
  return found;
}

}  // namespace

bool SystemAccounts::isSystem(std::uint32_t uid) const {
  // A low limit in login.defs cannot shrink the system range below kMacSystemUidMax.
  return uid <= std::max(systemUidMax, kMacSystemUidMax) || uid == kNobody ||
         (uid >= kDynamicFirst && uid <= kDynamicLast) || uid == UINT32_MAX;
}

SystemAccounts SystemAccounts::fromLoginDefs(std::string_view text) {
  if (auto max = setting(text, "SYS_UID_MAX")) return {*max};
  // Ordinary accounts start at UID_MIN, so 1000 gives 999 as the last system uid. Zero is passed
  // over because subtracting one would wrap to UINT32_MAX and make every uid a system one.
  if (auto min = setting(text, "UID_MIN"); min && *min > 0) return {*min - 1};
  return {kDefaultSystemUidMax};
}

const SystemAccounts& SystemAccounts::thisSystem() {
#ifdef __linux__
  // Read once, at the first call; later changes to the file are not seen. If it cannot be opened,
  // the empty text leads to the default.
  static const SystemAccounts accounts = [] {
    std::ifstream in("/etc/login.defs");
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return fromLoginDefs(text.str());
  }();
#else
  static const SystemAccounts accounts{kMacSystemUidMax};
#endif
  return accounts;
}

}  // namespace probe
