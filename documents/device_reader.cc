// The typed read of a device document: nlohmann's parser drives a small
// state machine that puts each value straight into its field, so a device
// document costs no tree (every device reads every document on each poll).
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

}  // namespace

std::optional<Device> ReadDeviceFields(std::string_view text) {
  DeviceFieldsReader reader;
  if (!Value::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.Take();
}

}  // namespace documents
