// JSON decoding with errors as values, the stored layout, and typed field
// reads for the control-plane documents.
#include "documents/json_codec.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace documents::json {

namespace {

// nlohmann's DOM builder in its no-throw form, with two additions: it keeps
// the parser's account of a failure, and it stops at kMaxDepth levels.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;

 public:
  explicit BoundedDomParser(Value& doc) : Base(doc, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t len) { return Enter() && Base::start_object(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) { return Enter() && Base::start_array(len); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    message_ = ex.what();
    return Base::parse_error(position, last_token, ex);
  }

  const std::string& message() const { return message_; }

 private:
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      message_ = fmt::format("nested deeper than {} levels", kMaxDepth);
      return false;
    }
    return true;
  }

  int depth_ = 0;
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
  BoundedDomParser sax(root);
  bool ok = Value::sax_parse(text.begin(), text.end(), &sax);
  if (!ok || sax.is_errored()) {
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
