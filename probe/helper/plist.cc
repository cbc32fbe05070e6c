// XML property lists on tinyxml2.
#include "probe/helper/plist.h"

#include <charconv>
#include <cstring>

#include <tinyxml2.h>

#include "base/text.h"

namespace probe::helper {

namespace {

// Turns property-list XML into a Value tree by recursion: parsePlist finds the first element under
// "plist", and element converts it and its children. One bad child fails the whole document, so a
// caller never gets a partial tree. The depth limit bounds the recursion on deeply nested input.
constexpr int kMaxDepth = JSON::kMaxDepth;

std::optional<Value> element(const tinyxml2::XMLElement* e, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  const std::string_view name = e->Name();
  // GetText gives null for an empty element, so an empty string element becomes "" and an empty
  // integer fails to parse.
  const char* t = e->GetText();
  const std::string_view text = t ? t : "";
  if (name == "dict") {
    Value::Dict d;
    for (auto* k = e->FirstChildElement(); k; k = k->NextSiblingElement()) {
      if (std::strcmp(k->Name(), "key") != 0) return std::nullopt;
      auto* v = k->NextSiblingElement();
      if (!v) return std::nullopt;
      auto value = element(v, depth + 1);
      if (!value) return std::nullopt;
      d[k->GetText() ? k->GetText() : ""] = std::move(*value);
      // Keys and values are siblings: k steps onto the value here, and the loop's own step moves
      // to the next key. A repeated key keeps its last value.
      k = v;
    }
    return Value{std::move(d)};
  }
  if (name == "array") {
    Value::List l;
    for (auto* v = e->FirstChildElement(); v; v = v->NextSiblingElement()) {
      auto value = element(v, depth + 1);
      if (!value) return std::nullopt;
      l.push_back(std::move(*value));
    }
    return Value{std::move(l)};
  }
  if (name == "string") return Value{std::string(text)};
  if (name == "true") return Value{true};
  if (name == "false") return Value{false};
  if (name == "integer") {
    std::int64_t v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be the number: "12x" and a value too large for 64 bits are both refused.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return Value{v};
  }
  if (name == "real") {
    double v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return Value{v};
  }
  if (name == "date") {
    auto when = base::ParseRFC3339(text);
    if (!when) return std::nullopt;
    return Value{*when};
  }
  if (name == "data") return Value{Value::Bytes{std::string(text)}};
  return std::nullopt;
}

}  // namespace

std::optional<Value> parsePlist(std::string_view text) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  auto* root = doc.FirstChildElement("plist");
  if (!root || !root->FirstChildElement()) return std::nullopt;
  // The top value counts as depth 1, so exactly kMaxDepth levels are accepted.
  return element(root->FirstChildElement(), 1);
}

}  // namespace probe::helper
