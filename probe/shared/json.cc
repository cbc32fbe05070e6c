// The probe's JSON writer and reader on nlohmann-json.
//
// nlohmann's compact dump already sorts keys (std::map objects), leaves "/"
// unescaped and escapes only what JSON requires; what it does not do is
// refuse values no JSON document can hold (it writes NaN as null and raw
// bytes as an object), so those are looked for first.
#include "probe/shared/json.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace probe {

namespace {

bool writable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      for (const auto& [key, item] : v.items()) {
        if (!writable(item)) return false;
      }
      return true;
    case Json::value_t::array:
      for (const auto& item : v) {
        if (!writable(item)) return false;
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

// The Json form of a foreign value that holds nothing JSON cannot; false when
// it does.
bool plain(const Value& v, Json& out) {
  struct Visit {
    Json& out;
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
      out = Json::array();
      for (const Value& item : list) {
        Json j;
        if (!plain(item, j)) return false;
        out.push_back(std::move(j));
      }
      return true;
    }
    bool operator()(const Value::Dict& dict) {
      out = Json::object();
      for (const auto& [key, item] : dict) {
        Json j;
        if (!plain(item, j)) return false;
        out[key] = std::move(j);
      }
      return true;
    }
  };
  return std::visit(Visit{out}, v.v);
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

Json JSON::object(std::string_view text) {
  try {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

Json JSON::safe(const Value& value) {
  struct Visit {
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
      Json out = Json::array();
      for (const Value& item : list) out.push_back(safe(item));
      return out;
    }
    Json operator()(const Value::Dict& dict) {
      Json out = Json::object();
      for (const auto& [key, item] : dict) out[key] = safe(item);
      return out;
    }
  };
  try {
    return std::visit(Visit{}, value.v);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace probe
