// Header fields: canonical names and the ordered multi-value map with its
// index by lower-cased name.
#include "http/header.h"

#include <algorithm>

namespace http {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Only the 26 ASCII letters change, whatever the locale; bytes above 127 pass through untouched.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Makes the key for index_. Every lookup and insertion has to go through it, or one name would
// land under two keys.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = Lower(c);
  return out;
}

// Strips only spaces and tabs, and returns a view into the caller's bytes; an all-blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The whole name is checked before any letter changes, so a bad byte near the end still leaves the
// start as it was.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? Upper(c) : Lower(c);
    // The flag is set anew after each byte, so "WWW-authenticate" becomes "Www-Authenticate".
    up = c == '-';
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The pointer goes into fields_, so a later Append or Del can leave it dangling or on another
// field.
Header::Field* Header::Find(std::string_view name) {
  auto it = index_.find(Folded(name));
  return it == index_.end() ? nullptr : &fields_[it->second];
}

const Header::Field* Header::Find(std::string_view name) const {
  auto it = index_.find(Folded(name));
  return it == index_.end() ? nullptr : &fields_[it->second];
}

// The name must not be present yet: emplace keeps an existing entry, and the new field would be
// unreachable by name. The index goes first because fields_.size() is then the position the push
// is about to fill.
void Header::Append(std::string_view name, std::vector<std::string> values) {
  index_.emplace(Folded(name), fields_.size());
  fields_.push_back(Field{CanonicalHeaderKey(name), std::move(values)});
}

std::string Header::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f && !f->values.empty() ? f->values.front() : std::string();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const Field* f = Find(name);
  return f ? f->values : std::vector<std::string>{};
}

bool Header::Has(std::string_view name) const { return Find(name) != nullptr; }

void Header::Set(std::string_view name, std::string_view value) {
  SetValues(name, {std::string(value)});
}

void Header::Add(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    f->values.emplace_back(value);
    return;
  }
  Append(name, {std::string(value)});
}

void Header::Del(std::string_view name) {
  auto it = index_.find(Folded(name));
  if (it == index_.end()) return;
  // Copied out because erasing the entry invalidates the iterator.
  size_t at = it->second;
  index_.erase(it);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(at));
  // Later fields have moved down one place. With positions 0, 1 and 2, deleting 1 turns 2 into 1
  // and leaves 0 alone.
  for (auto& [key, pos] : index_) {
    if (pos > at) --pos;
  }
}

void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  if (values.empty()) {
    Del(name);
    return;
  }
  // A present name keeps its place in the list.
  if (Field* f = Find(name)) {
    f->values = std::move(values);
    return;
  }
  Append(name, std::move(values));
}

std::vector<const Header::Field*> Header::Sorted() const {
  std::vector<const Field*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(&f);
  // No two fields share a name, so the unstable sort still gives one fixed order.
  std::sort(out.begin(), out.end(),
            [](const Field* a, const Field* b) { return a->name < b->name; });
  return out;
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  const Field* f = Find(name);
  if (!f) return false;
  for (std::string_view v : f->values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      // For "close, Upgrade" the comma is at 5, giving "close", then " Upgrade" trimmed. Without a
      // comma, substr takes all that is left.
      std::string_view part = Trim(v.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace http
