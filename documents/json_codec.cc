// JSON decoding with errors as values, the stored layout, and typed field
// reads for the control-plane documents.
#include "documents/json_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace documents::json {

namespace {

// Builds the DOM from nlohmann's SAX events in time linear in the text.
// nlohmann's own builder inserts every key of an ordered object with a
// search of the keys before it, so an object of n keys costs n * n / 2
// comparisons (80,000 keys: seconds). Here each open object keeps an index
// from key to place, and a new key is appended to the object's vector. A
// repeated key keeps its first place and takes the last value, as
// nlohmann's builder does. Stops at kMaxDepth levels and keeps the parser's
// account of a failure.
class LinearDomBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit LinearDomBuilder(Value& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(number_integer_t v) { return Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Put(v); }
  bool string(string_t& v) { return Put(v); }
  bool binary(binary_t& v) { return Put(Value::binary(v)); }  // never in JSON text

  bool start_object(std::size_t) {
    if (!Enter()) return false;
    Put(Value::object());
    open_.push_back(Open{last_, {}, nullptr});
    return true;
  }
  bool key(string_t& k) {
    Open& o = open_.back();
    Entries& entries = EntriesOf(*o.value);
    auto [at, fresh] = o.places.try_emplace(k, entries.size());
    if (fresh) entries.emplace_back(k, nullptr);
    o.slot = &entries[at->second].second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!Enter()) return false;
    Put(Value::array());
    open_.push_back(Open{last_, {}, nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    errored_ = true;
    message_ = ex.what();
    return false;
  }

  bool errored() const { return errored_; }
  const std::string& message() const { return message_; }

 private:
  using Entries = Value::object_t::Container;

  // An object or array being filled. value points into its parent, which
  // gains no element while this one is open, so the pointer stays good.
  struct Open {
    Value* value;
    std::unordered_map<std::string, size_t> places;  // an object's key -> index
    Value* slot;                                     // the value of the last key
  };

  static Entries& EntriesOf(Value& object) {
    return static_cast<Entries&>(object.get_ref<Value::object_t&>());
  }

  bool Enter() {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      errored_ = true;
      message_ = fmt::format("nested deeper than {} levels", kMaxDepth);
      return false;
    }
    return true;
  }

  // Places v where the text has it (the root, the next element of the open
  // array, or the value of the open object's last key) and points last_ at
  // it.
  template <class V>
  bool Put(V&& v) {
    if (open_.empty()) {
      root_ = Value(std::forward<V>(v));
      last_ = &root_;
      return true;
    }
    Open& o = open_.back();
    if (o.value->is_array()) {
      auto& elements = o.value->get_ref<Value::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      last_ = &elements.back();
      return true;
    }
    *o.slot = Value(std::forward<V>(v));
    last_ = o.slot;
    return true;
  }

  Value& root_;
  Value* last_ = nullptr;  // the value placed last
  std::vector<Open> open_;
  bool errored_ = false;
  std::string message_;
};

// nlohmann's texts begin with "[json.exception.parse_error.101] " and may
// echo a long stretch of the input after "; last read: ": keep the account,
// drop the tag and bound the echo.
std::string TidyParseError(std::string text) {
  if (text.starts_with("[json.exception.")) {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr size_t kMaxEcho = 32;
  if (size_t at = text.find(kLastRead); at != std::string::npos) {
    size_t echo = at + kLastRead.size();
    if (text.size() > echo + kMaxEcho + 1) {
      text.resize(echo + kMaxEcho);
      text += "...'";
    }
  }
  return text;
}

}  // namespace

base::Result<Value> Decode(std::string_view text) {
  Value root;
  LinearDomBuilder sax(root);
  bool ok = Value::sax_parse(text.begin(), text.end(), &sax);
  if (!ok || sax.errored()) {
    std::string msg = sax.message().empty() ? "the text is not JSON" : sax.message();
    return base::Fail(base::Error(TidyParseError(std::move(msg))));
  }
  return root;
}

std::string Encode(const Value& v) {
  std::string out = v.dump(2, ' ', false, Value::error_handler_t::replace);
  out += '\n';
  return out;
}

std::string Compact(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void Writer::Indent(size_t levels) { out_.append(2 * levels, ' '); }

void Writer::Item() {
  out_ += counts_.back()++ == 0 ? "\n" : ",\n";
  Indent(counts_.size());
}

void Writer::BeforeValue() {
  if (!in_object_.empty() && !in_object_.back()) Item();
}

void Writer::Close(char bracket) {
  const size_t count = counts_.back();
  in_object_.pop_back();
  counts_.pop_back();
  if (count != 0) {
    out_ += '\n';
    Indent(counts_.size());
  }
  out_ += bracket;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  in_object_.push_back(true);
  counts_.push_back(0);
}

void Writer::EndObject() { Close('}'); }

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  in_object_.push_back(false);
  counts_.push_back(0);
}

void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  Item();
  String(key);
  out_ += ": ";
}

void Writer::String(std::string_view s) {
  BeforeValue();  // a key has had its Item from Key
  // Printable ASCII without quote or backslash is written as it is; the
  // rest (escapes, UTF-8, bytes that are not UTF-8) the way Encode does.
  const bool plain = std::all_of(
      s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out_ += '"';
    out_ += s;
    out_ += '"';
  } else {
    out_ += Compact(Value(std::string(s)));
  }
}

void Writer::Int(int64_t n) {
  BeforeValue();
  out_ += fmt::format_int(n).c_str();
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Tree(const Value& v) {
  BeforeValue();
  // Encode's text holds a line break only between its own lines (a string's
  // control characters are escaped), so shifting each line keeps it whole.
  const std::string text = v.dump(2, ' ', false, Value::error_handler_t::replace);
  const size_t levels = counts_.size();
  for (char c : text) {
    out_ += c;
    if (c == '\n') Indent(levels);
  }
}

std::string_view KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "a number";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

base::Status ExpectObject(const Value& v, std::string_view where) {
  if (v.is_object() || v.is_null()) return base::Ok();
  if (where.empty()) return base::Failf("want an object, have {}", KindOf(v));
  return base::Failf("key \"{}\": want an object, have {}", where, KindOf(v));
}

FieldReader::FieldReader(const Value& object, std::string where)
    : object_(object), where_(std::move(where)) {}

std::string FieldReader::PathOf(std::string_view key) const {
  if (where_.empty()) return std::string(key);
  return fmt::format("{}.{}", where_, key);
}

void FieldReader::Fail(std::string_view key, std::string_view what) {
  if (err_) return;
  err_ = base::Errorf("key \"{}\": {}", PathOf(key), what);
}

const Value* FieldReader::Find(std::string_view key) {
  if (err_ || !object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// One element or field value as an int, or the reason it is not one.
base::Result<int> AsInt(const Value& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return base::Failf("the number {} is out of range", n);
    }
    return static_cast<int>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return base::Failf("the number {} is out of range", n);
    }
    return static_cast<int>(n);
  }
  if (v.is_number_float()) return base::Failf("want an integer, have a number with a fraction");
  return base::Failf("want an integer, have {}", KindOf(v));
}

}  // namespace

void FieldReader::String(std::string_view key, std::string& out) {
  const Value* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, fmt::format("want a string, have {}", KindOf(*v)));
  out = v->get_ref<const std::string&>();
}

void FieldReader::Int(std::string_view key, int& out) {
  const Value* v = Find(key);
  if (!v) return;
  auto n = AsInt(*v);
  if (!n) return Fail(key, n.error().text());
  out = *n;
}

void FieldReader::Bool(std::string_view key, bool& out) {
  const Value* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, fmt::format("want a boolean, have {}", KindOf(*v)));
  out = v->get<bool>();
}

void FieldReader::Time(std::string_view key, base::WallTime& out) {
  const Value* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, fmt::format("want an RFC 3339 time, have {}", KindOf(*v)));
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Fail(key, t.error().text());
  out = *t;
}

void FieldReader::Raw(std::string_view key, std::string& out) {
  if (err_ || !object_.is_object()) return;
  auto it = object_.find(std::string(key));
  if (it == object_.end()) return;
  out = Compact(*it);
}

void FieldReader::Strings(std::string_view key, std::vector<std::string>& out) {
  const Value* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, fmt::format("want a list of strings, have {}", KindOf(*v)));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const Value& e = (*v)[i];
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return Fail(fmt::format("{}[{}]", key, i), fmt::format("want a string, have {}", KindOf(e)));
    }
  }
  out = std::move(list);
}

void FieldReader::Ints(std::string_view key, std::vector<int>& out) {
  const Value* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, fmt::format("want a list of integers, have {}", KindOf(*v)));
  std::vector<int> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const Value& e = (*v)[i];
    if (e.is_null()) {
      list.push_back(0);
      continue;
    }
    auto n = AsInt(e);
    if (!n) return Fail(fmt::format("{}[{}]", key, i), n.error().text());
    list.push_back(*n);
  }
  out = std::move(list);
}

}  // namespace documents::json
