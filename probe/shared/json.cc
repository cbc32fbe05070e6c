// The probe's JSON writer and reader on nlohmann-json.
//
// nlohmann's compact dump already sorts keys (std::map objects), leaves "/"
// unescaped and escapes only what JSON requires; what it does not do is
// refuse values no JSON document can hold (it writes NaN as null and raw
// bytes as an object) or bound its recursion, so those, and the depth, are
// looked for first. Reading stops at the same depth.
#include "probe/shared/json.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace probe {

namespace {

// Whether v holds only what a document may, no deeper than kMaxDepth; depth
// is the number of lists and objects v stands in. The recursion stops at the
// cap, so it is as shallow as any value it lets through to the writer.
bool writable(const Json& v, int depth = 0) {
  switch (v.type()) {
    case Json::value_t::object:
      if (++depth > JSON::kMaxDepth) return false;
      for (const auto& [key, item] : v.items()) {
        if (!writable(item, depth)) return false;
      }
      return true;
    case Json::value_t::array:
      if (++depth > JSON::kMaxDepth) return false;
      for (const auto& item : v) {
        if (!writable(item, depth)) return false;
      }
      return true;
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

// nlohmann's DOM builder in its no-throw form, keeping the parser's account
// of a failure and stopping at kMaxDepth levels. nlohmann's parser itself
// keeps its levels on the heap; the cap is for the writer and for whoever
// walks the result.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit BoundedDomParser(Json& doc) : Base(doc, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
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
  bool enter() {
    if (++depth_ > JSON::kMaxDepth) {
      message_ = fmt::format("nested deeper than {} levels", JSON::kMaxDepth);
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
std::string tidyParseError(std::string text) {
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

std::string utcText(Value::Time t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The Json form of a foreign value that holds nothing JSON cannot, no deeper
// than kMaxDepth; false when it does. depth is as for writable.
bool plain(const Value& v, Json& out, int depth = 0) {
  struct Visit {
    Json& out;
    int depth;
    bool set(Json j) {
      out = std::move(j);
      return true;
    }
    bool operator()(std::nullptr_t) { return set(nullptr); }
    bool operator()(bool b) { return set(b); }
    bool operator()(std::int64_t n) { return set(n); }
    bool operator()(std::uint64_t n) { return set(n); }
    bool operator()(double d) { return std::isfinite(d) && set(d); }
    bool operator()(const std::string& s) { return set(s); }
    bool operator()(const Value::Time&) { return false; }
    bool operator()(const Value::Bytes&) { return false; }
    bool operator()(const Value::Other&) { return false; }
    bool operator()(const Value::List& list) {
      if (depth + 1 > JSON::kMaxDepth) return false;
      out = Json::array();
      for (const Value& item : list) {
        Json j;
        if (!plain(item, j, depth + 1)) return false;
        out.push_back(std::move(j));
      }
      return true;
    }
    bool operator()(const Value::Dict& dict) {
      if (depth + 1 > JSON::kMaxDepth) return false;
      out = Json::object();
      for (const auto& [key, item] : dict) {
        Json j;
        if (!plain(item, j, depth + 1)) return false;
        out[key] = std::move(j);
      }
      return true;
    }
  };
  return std::visit(Visit{out, depth}, v.v);
}

}  // namespace

std::string JSON::string(const Json& value) {
  if (!value.is_object() && !value.is_array()) return "{}";
  if (!writable(value)) return "{}";
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string JSON::string(const Value& value) {
  try {
    Json j;
    if (!plain(value, j)) return "{}";
    return string(j);
  } catch (const std::exception&) {
    return "{}";
  }
}

base::Result<Json> JSON::parse(std::string_view text) {
  try {
    Json root;
    BoundedDomParser sax(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    if (!ok || sax.is_errored()) {
      std::string why = sax.message().empty() ? "the text is not JSON" : sax.message();
      return base::Fail(base::Error(tidyParseError(std::move(why))));
    }
    return root;
  } catch (const std::exception& e) {
    return base::Fail(base::Error(tidyParseError(e.what())));
  }
}

Json JSON::object(std::string_view text) {
  try {
    if (auto j = parse(text); j && j->is_object()) return std::move(*j);
  } catch (const std::exception&) {
  }
  return Json::object();
}

namespace {

Json safeAt(const Value& value, int depth) {
  struct Visit {
    int depth;
    Json operator()(std::nullptr_t) { return nullptr; }
    Json operator()(bool b) { return b; }
    Json operator()(std::int64_t n) { return n; }
    Json operator()(std::uint64_t n) { return n; }
    Json operator()(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }
    Json operator()(const std::string& s) { return s; }
    Json operator()(const Value::Time& t) { return utcText(t); }
    Json operator()(const Value::Bytes&) { return nullptr; }
    Json operator()(const Value::Other& o) { return o.description; }
    Json operator()(const Value::List& list) {
      if (depth + 1 > JSON::kMaxDepth) return nullptr;
      Json out = Json::array();
      for (const Value& item : list) out.push_back(safeAt(item, depth + 1));
      return out;
    }
    Json operator()(const Value::Dict& dict) {
      if (depth + 1 > JSON::kMaxDepth) return nullptr;
      Json out = Json::object();
      for (const auto& [key, item] : dict) out[key] = safeAt(item, depth + 1);
      return out;
    }
  };
  return std::visit(Visit{depth}, value.v);
}

}  // namespace

Json JSON::safe(const Value& value) {
  try {
    return safeAt(value, 0);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace probe
