// The JSON conventions of every XPC request, reply and record line of the
// probe, and the foreign values that must be made JSON-safe first.
//
// A reply or record is a Json (nlohmann's value with sorted object keys).
// Values that come from outside the probe's own code (a property list a
// system tool printed) are a Value, which can also hold what JSON cannot: a
// point in time, raw bytes, or something only describable. `safe` turns a
// Value into Json; `string` refuses anything JSON cannot hold by giving "{}".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace probe {

using Json = nlohmann::json;

// A value as a foreign source holds it.
struct Value {
  struct Bytes {
    std::string data;
  };
  // A value of a kind neither JSON nor the cases above know, by its
  // textual description.
  struct Other {
    std::string description;
  };
  using Time = std::chrono::system_clock::time_point;
  using List = std::vector<Value>;
  using Dict = std::map<std::string, Value>;

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Time, Bytes,
               Other, List, Dict>
      v = nullptr;
};

namespace JSON {

// The most lists and objects a document may hold one inside another (a
// top-level object alone is one level). Deeper values are not documents: the
// writer recurses once a level, so a hostile depth would otherwise run it off
// the end of the stack.
inline constexpr int kMaxDepth = 100;

// Compact JSON text (no spaces), object keys sorted at every level, "/" left
// unescaped, non-ASCII written as UTF-8 (invalid sequences replaced by
// U+FFFD). "{}" for anything that is not a valid document: a top level that
// is not an object or a list, nesting deeper than kMaxDepth, or anywhere a
// NaN or infinite number, raw bytes or a discarded value. No trailing
// newline. Never fails.
std::string string(const Json& value);
// The same for a foreign value: also "{}" when it holds a point in time, raw
// bytes or an undescribed value anywhere (make it `safe` first).
std::string string(const Value& value);

// The one JSON value that `text` holds (nothing but white space may follow
// it), or why not: the parser's account ("parse error at line 1, column 7:
// syntax error while parsing object - unexpected end of input; expected '}'")
// or "nested deeper than 100 levels".
base::Result<Json> parse(std::string_view text);

// The JSON object that `text` holds, or an empty object for anything else
// (invalid JSON, nesting deeper than kMaxDepth, a top-level list, text,
// number or null, empty text). Never fails.
Json object(std::string_view text);

// A foreign value made JSON-safe, recursively: dictionaries and lists keep
// their keys and order; a point in time becomes its UTC text to the second
// ("2026-12-20T13:07:12Z"); raw bytes become null; numbers, booleans and text
// stay; an Other becomes its description. A NaN or infinite number becomes
// null, since no JSON document can hold it, and so does a list or dictionary
// that would stand deeper than kMaxDepth. Never fails.
Json safe(const Value& value);

}  // namespace JSON

}  // namespace probe
