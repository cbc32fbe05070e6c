// HTTP header fields: names compared without regard to case, several values
// per name kept in the order they came, names written in their canonical
// form ("Content-Type", "X-Coravel-Peer-Token") as the wire usually shows them.
//
// A far side chooses how many fields a head carries, so finding a name
// costs the same however many there are: an index by lower-cased name sits
// beside the ordered list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

// Most fields a message head may carry unless its reader is told
// otherwise: every line counts, a repeated name too. Far beyond any honest
// head, and a bound on what one head costs to take apart.
inline constexpr uint32_t kDefaultMaxHeaderFields = 1000;

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the rest lower case. A name holding a space or
// another byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

class Header {
 public:
  struct Field {
    std::string name;  // canonical form
    std::vector<std::string> values;
    bool operator==(const Field&) const = default;
  };

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of name in order (empty when absent).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Adds value after those name already has.
  void Add(std::string_view name, std::string_view value);
  // Removes name and all its values.
  void Del(std::string_view name);
  // Replaces the values of name with values (none removes the name).
  void SetValues(std::string_view name, std::vector<std::string> values);

  // Fields in the order their names were first added.
  const std::vector<Field>& Fields() const { return fields_; }
  // Fields sorted by name, as they are written on the wire.
  std::vector<const Field*> Sorted() const;
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void Clear() {
    fields_.clear();
    index_.clear();
  }

  // True when some value of name, split at commas and trimmed, equals token
  // ignoring case ("Connection: keep-alive, Upgrade" holds "upgrade").
  bool HasToken(std::string_view name, std::string_view token) const;

  // The index follows from the list: equal lists make equal headers.
  bool operator==(const Header& o) const { return fields_ == o.fields_; }

 private:
  Field* Find(std::string_view name);
  const Field* Find(std::string_view name) const;
  void Append(std::string_view name, std::vector<std::string> values);

  std::vector<Field> fields_;
  // The position in fields_ of each name, lower-cased.
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace http
