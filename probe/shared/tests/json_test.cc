// The probe's JSON text: compact, keys sorted, "/" unescaped, "{}" for what
// JSON cannot hold.
#include "probe/shared/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace probe {
namespace {

using namespace std::chrono;

// The time is UTC, as sys_days counts from the system clock's epoch; no time zone enters into the
// expected texts.
Value::Time at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(JsonStringTest, SortsKeysAtEveryLevelAndLeavesSlashes) {
  // Both levels are given in the wrong order, b before a and d before c, so sorting only the outer
  // object would fail.
  Json v = {{"b", 1}, {"a", {{"d", true}, {"c", "x/y"}}}};
  EXPECT_EQ(JSON::string(v), R"({"a":{"c":"x/y","d":true},"b":1})");
}

TEST(JsonStringTest, WritesTextAndNumbersByteForByte) {
  struct Case {
    Json value;
    std::string want;
  };
  // The integers are the largest unsigned and signed 64-bit values, which a detour through double
  // would round. 1.0 must keep its ".0", so that it reads back as a floating-point number. The
  // literals are split after \xFF because a hex escape would take the following b as another
  // digit.
  const Case cases[] = {
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json{{"k", nullptr}, {"f", false}, {"t", true}}, R"({"f":false,"k":null,"t":true})"},
      {Json::array({-5, 0, 18446744073709551615ull, 9223372036854775807ll}),
       "[-5,0,18446744073709551615,9223372036854775807]"},
      {Json::array({1.5, 0.1, 1.0, 1e21}), "[1.5,0.1,1.0,1e+21]"},
      // Quotes, backslashes and control characters escaped as JSON needs;
      // DEL and non-ASCII written as they are.
      {Json::array({"q\"b\\s/\x01\x1f\x7f\t\n\r\b\f"}),
       "[\"q\\\"b\\\\s/\\u0001\\u001f\x7f\\t\\n\\r\\b\\f\"]"},
      {Json::array({"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"}),
       "[\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\"]"},
      // Invalid UTF-8 is replaced, not refused.
      {Json{{"k", std::string("a\xFF"
                              "b")}},
       "{\"k\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {Json{{std::string("k\xFF"), 1}}, "{\"k\xEF\xBF\xBD\":1}"},
      {Json{{"path", "/Library/Logs/Wendle Probe/record.jsonl"}},
       R"({"path":"/Library/Logs/Wendle Probe/record.jsonl"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSON::string(c.value), c.want);
}

TEST(JsonStringTest, GivesEmptyObjectForWhatIsNotADocument) {
  // Bare values are valid JSON but not documents here, which must be a list or an object. The
  // infinity sits in an inner list to show that one unwritable number at any depth empties the
  // whole text.
  const Json notDocuments[] = {
      Json("text"),
      Json(42),
      Json(nullptr),
      Json(true),
      Json{{"x", std::numeric_limits<double>::quiet_NaN()}},
      Json::array({1, Json::array({std::numeric_limits<double>::infinity()})}),
      Json{{"bytes", Json::binary({1, 2, 3})}},
      Json(Json::value_t::discarded),
  };
  // The failure message gives the type's name, since several of these values have no JSON text to
  // show.
  for (const Json& v : notDocuments) EXPECT_EQ(JSON::string(v), "{}") << v.type_name();
}

TEST(JsonStringTest, ForeignValueWithATimeGivesEmptyObjectNotAPart) {
  // "a" alone could be written; the time beside it makes the whole result "{}", so a reader never
  // gets a document with a key silently gone.
  Value v{Value::Dict{{"a", Value{std::int64_t{1}}}, {"when", Value{at(2026, 12, 20, 13, 7, 12)}}}};
  EXPECT_EQ(JSON::string(v), "{}");
  EXPECT_EQ(JSON::string(Value{Value::List{Value{Value::Bytes{"ab"}}}}), "{}");
  EXPECT_EQ(JSON::string(Value{Value::List{Value{Value::Other{"thing"}}}}), "{}");
  EXPECT_EQ(JSON::string(Value{std::string("bare")}), "{}");

  // The counterpart: with nothing but writable parts a foreign value comes out in full, its keys
  // sorted like a Json's.
  Value plain{Value::Dict{{"b", Value{std::string("x/y")}}, {"a", Value{Value::List{}}}}};
  EXPECT_EQ(JSON::string(plain), R"({"a":[],"b":"x/y"})");
}

TEST(JsonObjectTest, GivesTheObjectOrAnEmptyOne) {
  EXPECT_EQ(JSON::object(R"({"ok":true})"), Json({{"ok", true}}));
  EXPECT_EQ(JSON::object(R"( {"a":{"b":[1,"x"]}} )"), Json({{"a", {{"b", {1, "x"}}}}}));
  // Besides other top-level types, these cover a cut-off object, text after a complete one, and
  // invalid UTF-8, which is refused on reading although JSON::string replaces it on writing.
  for (std::string_view text : {"[1,2]", "", "null", "not json", "\"text\"", "3", "{\"a\":1",
                                "{\"a\":1} x", "{\"a\":\"\xFF\"}"}) {
    const Json got = JSON::object(text);
    // Checked apart from empty(), because a null Json counts as empty too and would pass the next
    // line alone.
    EXPECT_TRUE(got.is_object()) << text;
    EXPECT_TRUE(got.empty()) << text;
  }
}

TEST(JsonObjectTest, IntegersBooleansAndTextsComeBackEqual) {
  // The smallest 64-bit integer is written as a subtraction because its digits without the sign do
  // not fit a signed long long.
  Json v = {{"n", -9223372036854775807ll - 1},
            {"u", 18446744073709551615ull},
            {"b", false},
            {"s", "a/b \xE2\x80\x94 \"q\"\n"},
            {"l", {1, 2, 3}}};
  // Json compares numbers by value, so the list's 1, 2 and 3 match even though they were stored
  // signed and are parsed as unsigned.
  EXPECT_EQ(JSON::object(JSON::string(v)), v);
}

// levels lists (or objects under "a") inside one another.
Json nested(int levels, bool objects) {
  // v is already level one, so the loop adds levels - 1 around it: nested(3, false) is [[[]]].
  // Building from the inside out needs no recursion, and moving v avoids copying the whole depth
  // at each step.
  Json v = objects ? Json::object() : Json::array();
  for (int i = 1; i < levels; ++i) {
    Json outer = objects ? Json::object() : Json::array();
    if (objects) {
      outer["a"] = std::move(v);
    } else {
      outer.push_back(std::move(v));
    }
    v = std::move(outer);
  }
  return v;
}

std::string nestedText(int levels, bool objects) {
  std::string text;
  // The innermost level holds a 1, unlike nested, whose innermost is empty: nestedText(2, true) is
  // {"a":{"a":1}}.
  for (int i = 0; i < levels; ++i) text += objects ? R"({"a":)" : "[";
  text += "1";
  for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

// Ten thousand levels (60 KB of text) once ran the recursive writer off the
// end of the stack; a hundred levels are the most a document may have.
TEST(JsonDepthTest, DocumentsDeeperThanTheCapAreNotDocuments) {
  for (bool objects : {false, true}) {
    const Json deepest = nested(JSON::kMaxDepth, objects);
    // A list at the cap is written in full, but JSON::object takes only objects, so reading it
    // back gives an empty one.
    EXPECT_EQ(JSON::object(JSON::string(deepest)), objects ? deepest : Json::object());
    // For objects, 99 outer levels cost 5 characters to open and 1 to close, and the innermost is
    // "{}": 495 + 2 + 99 = 596. A hundred lists are 200 brackets. The exact size proves that
    // nothing was cut.
    EXPECT_EQ(JSON::string(deepest).size(), objects ? 5u * 99 + 2 + 99 : 2u * 100);
    for (int levels : {JSON::kMaxDepth + 1, 10000}) {
      EXPECT_EQ(JSON::string(nested(levels, objects)), "{}") << levels;
    }
  }
  // Text read back: at the cap it is the object, past it an empty one.
  const std::string inside = R"({"a":)" + nestedText(JSON::kMaxDepth - 1, false) + "}";
  // The object is one level and the lists 99, exactly the cap. Size 1 shows that the list under
  // "a" survived; had the text been refused, "a" would be null with size 0.
  EXPECT_EQ(JSON::object(inside)["a"].size(), 1u);
  for (int levels : {JSON::kMaxDepth + 1, 10000}) {
    const std::string text = R"({"a":)" + nestedText(levels - 1, false) + "}";
    EXPECT_EQ(JSON::object(text), Json::object()) << levels;
    EXPECT_EQ(JSON::object(nestedText(levels, true)), Json::object()) << levels;
  }
  // Foreign values the same way.
  Value deep{Value::List{}};
  for (int i = 1; i < 10000; ++i) {
    Value::List outer;
    outer.push_back(std::move(deep));  // moved in: a braced list would copy
    deep = Value{std::move(outer)};
  }
  EXPECT_EQ(JSON::string(deep), "{}");
  // string refuses the deep value whole, while safe cuts it: a hundred lists remain and null takes
  // the place of the next, so the result is within the cap and can be written.
  EXPECT_EQ(JSON::string(JSON::safe(deep)),
            std::string(JSON::kMaxDepth, '[') + "null" + std::string(JSON::kMaxDepth, ']'));
}

TEST(JsonDepthTest, ParseSaysWhyItRefuses) {
  auto deep = JSON::parse(nestedText(10000, true));
  // ASSERT, not EXPECT: the next line reads the error, which exists only if parsing failed.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "nested deeper than 100 levels");
  // The text has six characters, so the end of input is met at column 7.
  auto bad = JSON::parse(R"({"a":1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "parse error at line 1, column 7: syntax error while parsing object - unexpected end "
            "of input; expected '}'");
  // parse accepts a list at the top, where object would give an empty object, and a depth of
  // exactly the cap.
  EXPECT_EQ(JSON::parse(nestedText(JSON::kMaxDepth, false)).value().size(), 1u);
}

TEST(JsonSafeTest, MakesForeignValuesWritable) {
  // The length is passed because the first byte is NUL, which would otherwise end the string at
  // once.
  Value v{Value::List{Value{Value::Bytes{std::string("\x00\x01", 2)}}, Value{std::int64_t{7}},
                      Value{at(2026, 12, 20, 13, 7, 12) + milliseconds(999)}}};
  // Bytes have no JSON form and become null. The time loses its 999 milliseconds: 12.999 seconds
  // are cut to 12, not rounded to 13.
  EXPECT_EQ(JSON::safe(v), Json::array({nullptr, 7, "2026-12-20T13:07:12Z"}));

  // One of each kind at different depths. The inner time lies one second before 1970, so its count
  // is negative and the conversion must still give the right day.
  Value nested{Value::Dict{
      {"processor", Value{Value::Dict{{"cpu_power", Value{1234.5}},
                                      {"when", Value{at(1969, 12, 31, 23, 59, 59)}}}}},
      {"flags", Value{Value::List{Value{true}, Value{std::uint64_t{18446744073709551615ull}}}}},
      {"odd", Value{Value::Other{"<CFThing 0x1>"}}},
      {"nan", Value{std::numeric_limits<double>::quiet_NaN()}},
      {"name", Value{std::string("x/y")}},
      {"none", Value{nullptr}},
  }};
  const Json safe = JSON::safe(nested);
  // Each unwritable part is replaced in its own place: NaN by null, the odd value by its text, the
  // time by its UTC form. The others keep their values, and the keys come out sorted.
  EXPECT_EQ(
      JSON::string(safe),
      R"({"flags":[true,18446744073709551615],"name":"x/y","nan":null,"none":null,)"
      R"("odd":"<CFThing 0x1>","processor":{"cpu_power":1234.5,"when":"1969-12-31T23:59:59Z"}})");
}

}  // namespace
}  // namespace probe
