// JSON decoding and encoding for the control-plane documents (private to the
// documents: only documents/*.cc and the snapshot cache, membership/snapshot.cc,
// include it).
//
// Decoding never throws: Decode runs nlohmann's parser in its no-throw SAX
// form and turns a failure into an error carrying the parser's own account.
// It builds the value in time linear in the text (objects keep their key
// order, found through an index while they are filled, since a device reads
// every document of its network on each poll). It also refuses documents
// nested deeper than kMaxDepth, so that a hostile file in the store cannot
// exhaust the stack of the recursive writer.
//
// FieldReader reads typed fields the way the documents want them: an absent
// key and a JSON null leave the field's zero value, a value of the wrong type
// is an error naming the key. Encode writes the stored layout: two-space
// indentation and one trailing newline; strings that are not valid UTF-8
// are written with U+FFFD in place of the bad bytes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace documents::json {

// Objects keep their keys in insertion order, so a document is written in
// the order its fields are added.
using Value = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 100;

// Parses text as one JSON value (nothing but white space may follow it).
base::Result<Value> Decode(std::string_view text);

// Two-space indented text followed by one newline.
std::string Encode(const Value& v);
// Compact text, no newline.
std::string Compact(const Value& v);

// Writes the stored layout (Encode's bytes exactly) straight from typed
// fields, without building a Value: the snapshot cache and the device
// documents are written this way on every pass. Calls follow the shape of
// the text: Key before each member of an object, Begin/End around each
// object and array. Strings go out as Encode writes them (escapes, U+FFFD
// for bytes that are not UTF-8).
class Writer {
 public:
  // Appends to out (left as it is).
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t n);
  void Bool(bool b);
  // A whole value, indented as if it stood here.
  void Tree(const Value& v);

 private:
  // The line break and indentation before a member or element.
  void Item();
  void Close(char bracket);
  void Indent(size_t levels);
  // Before a value: an array's element begins its own line; an object's
  // value follows its key.
  void BeforeValue();

  std::string& out_;
  std::vector<bool> in_object_;  // one per open container
  std::vector<size_t> counts_;   // members or elements written so far, per open container
};

// "a string", "a number", "an object", ... for error texts.
std::string_view KindOf(const Value& v);

// Reads typed fields out of one decoded object. The first failure is kept
// (later calls do nothing) and reported by err().
class FieldReader {
 public:
  // where names the object in error texts ("" for a document's top level,
  // "endpoints", "admitted[2]").
  FieldReader(const Value& object, std::string where);

  void String(std::string_view key, std::string& out);
  void Int(std::string_view key, int& out);
  void Bool(std::string_view key, bool& out);
  // An RFC 3339 text; the zero-time text reads as WallTime{}.
  void Time(std::string_view key, base::WallTime& out);
  // The compact text of whatever value stands under key ("null" for null),
  // "" when the key is absent.
  void Raw(std::string_view key, std::string& out);
  void Strings(std::string_view key, std::vector<std::string>& out);
  void Ints(std::string_view key, std::vector<int>& out);
  // The value under key, or null when the key is absent, its value is null
  // or an earlier field failed. A non-null value that is not an object or
  // array of the wanted kind is the caller's to refuse with Fail.
  const Value* Find(std::string_view key);
  // Records a failure about key (the text follows "key \"<path>\": ").
  void Fail(std::string_view key, std::string_view what);
  // The path of key inside this object, as error texts name it.
  std::string PathOf(std::string_view key) const;

  bool ok() const { return !err_; }
  const base::Error& err() const { return err_; }

 private:
  const Value& object_;
  std::string where_;
  base::Error err_;
};

// Checks that v is an object (or null, which reads as an empty object) before
// its fields are read; where is as for FieldReader.
base::Status ExpectObject(const Value& v, std::string_view where);

}  // namespace documents::json
