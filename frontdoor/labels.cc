// SanitizeName, Labels, Names and URL.
#include "frontdoor/labels.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace frontdoor {
namespace {

// Turns device names into host-name labels, and checks a label before it goes into a link. Names
// passes its rows through Labels, which cleans each name with SanitizeName and settles clashes,
// then joins the labels back to the rows by device id. URL relies on IsLabel to turn other text
// away. No state outlives a call, so a label depends only on the list passed in.
constexpr std::string_view kLocalSuffix = ".local";

bool labelChar(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Only s is folded, and only its ASCII letters, so suffix must already be lower case.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string SanitizeName(std::string_view raw) {
  std::string_view s = raw;
  // The strict comparison leaves a name that is just ".local" whole; it then yields "local"
  // instead of nothing.
  if (s.size() > kLocalSuffix.size() && endsWithFold(s, kLocalSuffix)) {
    s.remove_suffix(kLocalSuffix.size());
  }
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    s.remove_prefix(r.width);
    // Simple (one rune to one rune) lower-casing: the Kelvin sign becomes
    // "k", a dotted capital I becomes "i". An invalid byte is no letter.
    char32_t c = r.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.r))) : 0xFFFD;
    if (!labelChar(c)) {
      pending = true;
      continue;
    }
    // The dash waits for the next kept character, so a run gives one dash and none leads or
    // trails: "--Bob's Mac!" becomes "bob-s-mac".
    if (pending && !out.empty()) out.push_back('-');
    pending = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::map<std::string, std::string> Labels(std::vector<Identity> ids) {
  // With distinct ids, sorting makes the suffixes independent of the order the caller lists
  // devices in.
  std::sort(ids.begin(), ids.end(),
            [](const Identity& a, const Identity& b) { return a.DeviceID < b.DeviceID; });
  std::map<std::string, std::string> out;
  std::set<std::string> taken;
  for (const Identity& id : ids) {
    std::string base = SanitizeName(id.Name);
    if (base.empty()) base = SanitizeName(id.DeviceID);
    if (base.empty()) continue;
    std::string label = base;
    // Suffixed labels are checked against taken too: names "a", "a-2", "a" in id order give "a",
    // "a-2", "a-3".
    for (int n = 2; taken.contains(label); ++n) label = fmt::format("{}-{}", base, n);
    taken.insert(label);
    out[id.DeviceID] = std::move(label);
  }
  return out;
}

std::map<std::string, Peer> Names(const std::vector<Peer>& rows) {
  std::vector<Identity> ids;
  ids.reserve(rows.size());
  for (const Peer& p : rows) ids.push_back({p.DeviceID, p.Name});
  std::map<std::string, std::string> labels = Labels(std::move(ids));
  std::map<std::string, Peer> out;
  for (const Peer& p : rows) {
    auto it = labels.find(p.DeviceID);
    if (it != labels.end()) out.emplace(it->second, p);
  }
  return out;
}

bool IsLabel(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return labelChar(static_cast<unsigned char>(c)) || c == '-'; });
}

std::string URL(std::string_view label, int port) {
  if (!IsLabel(label)) return "";
  return fmt::format("http://{}.{}:{}", label, kLabelDomain, port);
}

}  // namespace frontdoor
