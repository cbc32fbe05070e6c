// The typed read of a device document: nlohmann's parser drives a small
// state machine that puts each value straight into its field, so a device
// document costs no tree (every device reads every document on each poll).
//
// Documents as this system writes them (plain ASCII, integers) are read by a
// scanner of that subset of JSON; any other text goes through nlohmann's
// parser into the same reader.
//
// It takes only what it reads exactly as DeviceFromValue(Decode(text)) does:
// an absent key or a null leaves the zero value, unknown keys are passed
// over, a null element of a list reads as "" or 0. Anything else stops it
// (a parse error, a value of the wrong type, a number out of range, a
// repeated field, nesting at the decoder's depth limit), and the caller reads
// the text through the tree, which gives the result and the error texts.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "documents/document_json.h"

namespace documents {

namespace {

using json::Value;

// Where the parser stands.
enum class Frame : uint8_t {
  kTop,        // the document's object
  kEndpoints,  // "endpoints"
  kStrings,    // "endpoints.lan" or "endpoints.observed"
  kInts,       // "ingress_ports"
  kAdmitted,   // "admitted"
  kRow,        // one object of "admitted"
  kSkip,       // inside the value of a key nobody reads
};

// The field named by the last key, in the frame that holds it.
enum class Field : uint8_t {
  kUnknown,
  kDeviceID,
  kName,
  kPlatform,
  kKey,
  kOverlayIP,
  kRole,
  kAddedAt,
  kRevoked,
  kBackendPort,
  kFrontDoorPort,
  kKeeperPort,
  kKeeperURL,
  kIngressPorts,
  kLanDoorPort,
  kDaemonBuild,
  kEndpoints,
  kLastSeen,
  kReceipt,
  kAdmitted,
  kLan,
  kObserved,
  kUpdatedAt,
  kRowDeviceID,
  kRowKey,
};

Field TopField(std::string_view k) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"device_id", Field::kDeviceID},         {"name", Field::kName},
      {"platform", Field::kPlatform},          {"wg_public_key", Field::kKey},
      {"overlay_ip", Field::kOverlayIP},       {"role", Field::kRole},
      {"added_at", Field::kAddedAt},           {"revoked", Field::kRevoked},
      {"backend_port", Field::kBackendPort},   {"front_door_port", Field::kFrontDoorPort},
      {"keeper_port", Field::kKeeperPort},     {"keeper_url", Field::kKeeperURL},
      {"ingress_ports", Field::kIngressPorts}, {"lan_door_port", Field::kLanDoorPort},
      {"daemon_build", Field::kDaemonBuild},   {"endpoints", Field::kEndpoints},
      {"last_seen", Field::kLastSeen},         {"signin_receipt", Field::kReceipt},
      {"admitted", Field::kAdmitted},
  };
  for (const auto& [name, field] : kFields) {
    if (k == name) return field;
  }
  return Field::kUnknown;
}

Field EndpointsField(std::string_view k) {
  if (k == "lan") return Field::kLan;
  if (k == "observed") return Field::kObserved;
  if (k == "updated_at") return Field::kUpdatedAt;
  return Field::kUnknown;
}

Field RowField(std::string_view k) {
  if (k == "device_id") return Field::kRowDeviceID;
  if (k == "wg_public_key") return Field::kRowKey;
  return Field::kUnknown;
}

class DeviceFieldsReader {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // A scalar with no object open is a top level that is not an object.
  bool null() {
    if (frames_.empty()) return false;
    if (Skipping()) return true;
    switch (frames_.back()) {
      case Frame::kStrings:
        strings_->emplace_back();
        return true;
      case Frame::kInts:
        device_.ingress_ports.push_back(0);
        return true;
      case Frame::kAdmitted:
        device_.admitted.emplace_back();  // a null row reads as an empty one
        return true;
      default:
        return true;  // a null field keeps its zero value
    }
  }

  bool boolean(bool b) {
    if (frames_.empty()) return false;
    if (Skipping() || InObject(Field::kUnknown)) return true;
    if (!InObject(Field::kRevoked)) return false;
    device_.revoked = b;
    return true;
  }

  bool number_integer(number_integer_t n) {
    if (frames_.empty()) return false;
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return Skipping() || InObject(Field::kUnknown);
    }
    return Int(static_cast<int>(n));
  }
  bool number_unsigned(number_unsigned_t n) {
    if (frames_.empty()) return false;
    if (n > static_cast<number_unsigned_t>(std::numeric_limits<int>::max())) {
      return Skipping() || InObject(Field::kUnknown);
    }
    return Int(static_cast<int>(n));
  }
  bool number_float(number_float_t, const string_t&) {
    return !frames_.empty() && (Skipping() || InObject(Field::kUnknown));
  }

  bool string(string_t& s) {
    if (frames_.empty()) return false;
    if (Skipping()) return true;
    switch (frames_.back()) {
      case Frame::kStrings:
        strings_->push_back(std::move(s));
        return true;
      case Frame::kTop:
      case Frame::kEndpoints:
      case Frame::kRow:
        return FieldString(s);
      default:
        return false;
    }
  }

  bool binary(binary_t&) { return false; }  // never in JSON text

  bool start_object(std::size_t) {
    if (!Enter()) return false;
    if (frames_.empty()) return Push(Frame::kTop);
    if (Skipping() || InObject(Field::kUnknown)) return Push(Frame::kSkip);
    if (InObject(Field::kEndpoints)) return Push(Frame::kEndpoints);
    if (frames_.back() == Frame::kAdmitted) {
      device_.admitted.emplace_back();
      row_seen_ = 0;
      return Push(Frame::kRow);
    }
    return false;
  }

  bool start_array(std::size_t) {
    if (!Enter() || frames_.empty()) return false;
    if (Skipping() || InObject(Field::kUnknown)) return Push(Frame::kSkip);
    if (InObject(Field::kIngressPorts)) return Push(Frame::kInts);
    if (InObject(Field::kAdmitted)) return Push(Frame::kAdmitted);
    if (InObject(Field::kLan) || InObject(Field::kObserved)) {
      strings_ = field_ == Field::kLan ? &device_.endpoints.lan : &device_.endpoints.observed;
      return Push(Frame::kStrings);
    }
    return false;
  }

  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }

  bool key(string_t& k) {
    if (Skipping()) return true;
    uint32_t* seen = nullptr;
    switch (frames_.back()) {
      case Frame::kTop:
        field_ = TopField(k);
        seen = &top_seen_;
        break;
      case Frame::kEndpoints:
        field_ = EndpointsField(k);
        seen = &endpoints_seen_;
        break;
      case Frame::kRow:
        field_ = RowField(k);
        seen = &row_seen_;
        break;
      default:
        return false;
    }
    if (field_ == Field::kUnknown) return true;
    // A repeated key takes its last value in the tree; leave that to it.
    const uint32_t bit = uint32_t{1} << static_cast<int>(field_);
    if (*seen & bit) return false;
    *seen |= bit;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  // The device, once the parser has accepted the whole text.
  std::optional<Device> Take() {
    if (!done_) return std::nullopt;
    return std::move(device_);
  }

 private:
  bool Skipping() const { return skip_depth_ > 0; }

  // The value of the last key of the object that is open.
  bool InObject(Field f) const {
    const Frame top = frames_.back();
    return (top == Frame::kTop || top == Frame::kEndpoints || top == Frame::kRow) && field_ == f;
  }

  // The decoder refuses nesting at kMaxDepth; so does this reader, and the
  // tree then reports it.
  bool Enter() { return frames_.size() + skip_depth_ < static_cast<size_t>(json::kMaxDepth); }

  bool Push(Frame f) {
    if (f == Frame::kSkip) {
      ++skip_depth_;
    } else {
      frames_.push_back(f);
    }
    return true;
  }

  bool Pop() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    // Back in an object, its last key's value is complete: nothing more
    // belongs to that field.
    field_ = Field::kUnknown;
    return true;
  }

  bool Int(int n) {
    if (Skipping()) return true;
    if (frames_.back() == Frame::kInts) {
      device_.ingress_ports.push_back(n);
      return true;
    }
    if (InObject(Field::kUnknown)) return true;
    if (frames_.back() != Frame::kTop) return false;
    switch (field_) {
      case Field::kBackendPort:
        device_.backend_port = n;
        return true;
      case Field::kFrontDoorPort:
        device_.front_door_port = n;
        return true;
      case Field::kKeeperPort:
        device_.keeper_port = n;
        return true;
      case Field::kLanDoorPort:
        device_.lan_door_port = n;
        return true;
      default:
        return false;
    }
  }

  bool Time(const std::string& text, base::WallTime& out) {
    auto t = base::ParseRFC3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }

  bool FieldString(string_t& s) {
    switch (field_) {
      case Field::kUnknown:
        return true;
      case Field::kDeviceID:
        device_.device_id = std::move(s);
        return true;
      case Field::kName:
        device_.name = std::move(s);
        return true;
      case Field::kPlatform:
        device_.platform = std::move(s);
        return true;
      case Field::kKey:
        device_.wg_public_key = std::move(s);
        return true;
      case Field::kOverlayIP:
        device_.overlay_ip = std::move(s);
        return true;
      case Field::kRole:
        device_.role = std::move(s);
        return true;
      case Field::kKeeperURL:
        device_.keeper_url = std::move(s);
        return true;
      case Field::kDaemonBuild:
        device_.daemon_build = std::move(s);
        return true;
      case Field::kReceipt:
        device_.sign_in_receipt = std::move(s);
        return true;
      case Field::kAddedAt:
        return Time(s, device_.added_at);
      case Field::kLastSeen:
        return Time(s, device_.last_seen);
      case Field::kUpdatedAt:
        return Time(s, device_.endpoints.updated_at);
      case Field::kRowDeviceID:
        device_.admitted.back().device_id = std::move(s);
        return true;
      case Field::kRowKey:
        device_.admitted.back().wg_public_key = std::move(s);
        return true;
      default:
        return false;
    }
  }

  Device device_;
  std::vector<Frame> frames_;
  size_t skip_depth_ = 0;
  Field field_ = Field::kUnknown;
  std::vector<std::string>* strings_ = nullptr;  // the list of the open kStrings frame
  uint32_t top_seen_ = 0;
  uint32_t endpoints_seen_ = 0;
  uint32_t row_seen_ = 0;
  bool done_ = false;
};

// A scanner for the plain JSON that documents are written in, feeding the
// reader the events nlohmann's parser would: objects, arrays, strings of
// printable ASCII without escapes, integers of up to 18 digits, true, false
// and null. It gives up at anything else (escapes, UTF-8, fractions,
// exponents, and every malformed text), and nlohmann's parser then reads the
// text from the start. It never accepts what that parser refuses.
class PlainScanner {
 public:
  PlainScanner(std::string_view text, DeviceFieldsReader& reader)
      : p_(text.data()), end_(text.data() + text.size()), reader_(reader) {}

  // True when the whole text was read and the reader took every event.
  bool Run() {
    if (!ValueAt()) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string from its opening quote; its text into out.
  bool String(std::string& out) {
    ++p_;
    const char* begin = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out.assign(begin, p_);
    ++p_;
    return true;
  }

  bool Number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    uint64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') n = n * 10 + static_cast<uint64_t>(*p_++ - '0');
    const size_t count = static_cast<size_t>(p_ - digits);
    if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) return reader_.number_integer(-static_cast<int64_t>(n));
    return reader_.number_unsigned(n);
  }

  bool ValueAt() {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object();
      case '[':
        return Array();
      case '"':
        return String(text_) && reader_.string(text_);
      case 't':
        return Literal("true") && reader_.boolean(true);
      case 'f':
        return Literal("false") && reader_.boolean(false);
      case 'n':
        return Literal("null") && reader_.null();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number();
        return false;
    }
  }

  bool Object() {
    ++p_;
    if (!reader_.start_object(std::size_t(-1))) return false;
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return reader_.end_object();
    }
    while (true) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"' || !String(text_) || !reader_.key(text_)) return false;
      SkipSpace();
      if (p_ == end_ || *p_++ != ':') return false;
      if (!ValueAt()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return reader_.end_object();
      if (c != ',') return false;
    }
  }

  bool Array() {
    ++p_;
    if (!reader_.start_array(std::size_t(-1))) return false;
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return reader_.end_array();
    }
    while (true) {
      if (!ValueAt()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return reader_.end_array();
      if (c != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
  DeviceFieldsReader& reader_;
  std::string text_;  // the string being read; the reader may take its contents
};

}  // namespace

std::optional<Device> ReadDeviceFields(std::string_view text) {
  {
    DeviceFieldsReader reader;
    if (PlainScanner(text, reader).Run()) return reader.Take();
  }
  DeviceFieldsReader reader;
  if (!Value::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.Take();
}

}  // namespace documents
