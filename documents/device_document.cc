// "devices/<id>.json": the device id rule, decoding and encoding, and
// reading, writing and listing device documents through a Store.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "documents/document_json.h"
#include "documents/documents.h"

namespace documents {

using store::Entry;
using store::Store;

namespace {

// Converts device records to JSON text and back, and moves them through a Store under one path per
// id. A read checks the id, fetches the file, checks its size and parses it; a write checks the
// id, encodes and puts the text with the version its caller holds. The streaming encoder and the
// tree builder spell out the same keys separately, so a new field belongs in both and in the
// decoding.
constexpr std::string_view kDeviceSuffix = ".json";

// Plain range tests keep the rule independent of the locale and refuse bytes outside ASCII. A
// slash is not in the set, so an id cannot add a level to the path built from it.
bool DeviceIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Starts from an array value so that an empty list is still written as a list.
json::Value StringList(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const std::string& s : list) a.push_back(s);
  return a;
}

// Fills out field by field, so a failure can leave it partly set; DeviceFromValue then drops the
// whole device.
base::Status ReadEndpoints(const json::Value& v, Endpoints& out) {
  if (auto ok = json::ExpectObject(v, "endpoints"); !ok) return ok;
  json::FieldReader f(v, "endpoints");
  f.Strings("lan", out.lan);
  f.Strings("observed", out.observed);
  f.Time("updated_at", out.updated_at);
  if (!f.ok()) return base::Fail(f.err());
  return base::Ok();
}

// Rows are gathered in a local list and moved to out only after the last one has been read, so a
// bad row leaves out as it was.
base::Status ReadAdmitted(const json::Value& v, std::vector<AdmittedDevice>& out) {
  if (!v.is_array()) {
    return base::Failf("key \"admitted\": want a list of objects, have {}", json::KindOf(v));
  }
  std::vector<AdmittedDevice> list;
  list.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Puts the row into the error text: a fault in the third row is reported under "admitted[2]".
    std::string where = fmt::format("admitted[{}]", i);
    const json::Value& e = v[i];
    if (auto ok = json::ExpectObject(e, where); !ok) return ok;
    AdmittedDevice row;
    json::FieldReader f(e, where);
    f.String("device_id", row.device_id);
    f.String("wg_public_key", row.wg_public_key);
    if (!f.ok()) return base::Fail(f.err());
    list.push_back(std::move(row));
  }
  out = std::move(list);
  return base::Ok();
}

}  // namespace

bool ValidDeviceID(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range.
  return !id.empty() && std::all_of(id.begin(), id.end(), DeviceIDChar);
}

// Reads and writes both get their path here, so an invalid id fails before the store is called.
// "dev-a" gives "devices/dev-a.json".
base::Result<std::string> DevicePath(std::string_view id) {
  if (!ValidDeviceID(id)) {
    return base::Fail(
        base::Wrapf(ErrInvalidDeviceID, "{}: {}", ErrInvalidDeviceID, base::Quote(id)));
  }
  return fmt::format("{}/{}{}", kDevicesDir, id, kDeviceSuffix);
}

// Builds the same document as EncodeDevice, as a tree. The conditions for leaving a key out must
// match there, or the two forms of one device would differ.
base::Result<json::Value> DeviceToValue(const Device& d) {
  json::Value o = json::Value::object();
  o["device_id"] = d.device_id;
  o["name"] = d.name;
  o["platform"] = d.platform;
  o["wg_public_key"] = d.wg_public_key;
  o["overlay_ip"] = d.overlay_ip;
  o["role"] = d.role;
  o["added_at"] = base::FormatRFC3339Nano(d.added_at);
  o["revoked"] = d.revoked;
  o["backend_port"] = d.backend_port;
  o["front_door_port"] = d.front_door_port;
  // The three ports up to here are written even when 0, and revoked even when false; the optional
  // keys below appear only when they hold something.
  o["keeper_port"] = d.keeper_port;
  if (!d.keeper_url.empty()) o["keeper_url"] = d.keeper_url;
  if (!d.ingress_ports.empty()) {
    json::Value ports = json::Value::array();
    for (int p : d.ingress_ports) ports.push_back(p);
    o["ingress_ports"] = std::move(ports);
  }
  if (d.lan_door_port != 0) o["lan_door_port"] = d.lan_door_port;
  if (!d.daemon_build.empty()) o["daemon_build"] = d.daemon_build;
  json::Value endpoints = json::Value::object();
  endpoints["lan"] = StringList(d.endpoints.lan);
  endpoints["observed"] = StringList(d.endpoints.observed);
  endpoints["updated_at"] = base::FormatRFC3339Nano(d.endpoints.updated_at);
  o["endpoints"] = std::move(endpoints);
  o["last_seen"] = base::FormatRFC3339Nano(d.last_seen);
  // The key has no underscore between "sign" and "in", unlike the member; DeviceFromValue reads
  // the same spelling.
  if (!d.sign_in_receipt.empty()) o["signin_receipt"] = d.sign_in_receipt;
  if (!d.admitted.empty()) {
    json::Value roster = json::Value::array();
    for (const AdmittedDevice& a : d.admitted) {
      json::Value row = json::Value::object();
      row["device_id"] = a.device_id;
      row["wg_public_key"] = a.wg_public_key;
      roster.push_back(std::move(row));
    }
    o["admitted"] = std::move(roster);
  }
  return o;
}

// Streams the document without building a tree first. The order of the calls is the order of the
// keys in the stored text, so moving a field changes the bytes of each document written
// afterwards. Every Begin needs its End on the same path, including inside the optional blocks.
void EncodeDevice(json::Writer& w, const Device& d) {
  w.BeginObject();
  w.Key("device_id");
  w.String(d.device_id);
  w.Key("name");
  w.String(d.name);
  w.Key("platform");
  w.String(d.platform);
  w.Key("wg_public_key");
  w.String(d.wg_public_key);
  w.Key("overlay_ip");
  w.String(d.overlay_ip);
  w.Key("role");
  w.String(d.role);
  w.Key("added_at");
  w.String(base::FormatRFC3339Nano(d.added_at));
  w.Key("revoked");
  w.Bool(d.revoked);
  w.Key("backend_port");
  w.Int(d.backend_port);
  w.Key("front_door_port");
  w.Int(d.front_door_port);
  w.Key("keeper_port");
  w.Int(d.keeper_port);
  if (!d.keeper_url.empty()) {
    w.Key("keeper_url");
    w.String(d.keeper_url);
  }
  if (!d.ingress_ports.empty()) {
    w.Key("ingress_ports");
    w.BeginArray();
    for (int p : d.ingress_ports) w.Int(p);
    w.EndArray();
  }
  // Zero stands for no port here: the key is left out, and a device read back without it keeps its
  // default.
  if (d.lan_door_port != 0) {
    w.Key("lan_door_port");
    w.Int(d.lan_door_port);
  }
  if (!d.daemon_build.empty()) {
    w.Key("daemon_build");
    w.String(d.daemon_build);
  }
  w.Key("endpoints");
  w.BeginObject();
  w.Key("lan");
  w.BeginArray();
  for (const std::string& s : d.endpoints.lan) w.String(s);
  w.EndArray();
  w.Key("observed");
  w.BeginArray();
  for (const std::string& s : d.endpoints.observed) w.String(s);
  w.EndArray();
  w.Key("updated_at");
  w.String(base::FormatRFC3339Nano(d.endpoints.updated_at));
  w.EndObject();
  w.Key("last_seen");
  w.String(base::FormatRFC3339Nano(d.last_seen));
  if (!d.sign_in_receipt.empty()) {
    w.Key("signin_receipt");
    w.String(d.sign_in_receipt);
  }
  if (!d.admitted.empty()) {
    w.Key("admitted");
    w.BeginArray();
    for (const AdmittedDevice& a : d.admitted) {
      w.BeginObject();
      w.Key("device_id");
      w.String(a.device_id);
      w.Key("wg_public_key");
      w.String(a.wg_public_key);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Takes a decoded tree and returns either a complete device or the error, never a half-filled one.
// Nested values are handed to their own readers, whose errors return at once; those of the plain
// fields are checked together at the end.
base::Result<Device> DeviceFromValue(const json::Value& v) {
  if (auto ok = json::ExpectObject(v, ""); !ok) return base::Fail(ok.error());
  Device d;
  json::FieldReader f(v, "");
  f.String("device_id", d.device_id);
  f.String("name", d.name);
  f.String("platform", d.platform);
  f.String("wg_public_key", d.wg_public_key);
  f.String("overlay_ip", d.overlay_ip);
  f.String("role", d.role);
  f.Time("added_at", d.added_at);
  f.Bool("revoked", d.revoked);
  f.Int("backend_port", d.backend_port);
  f.Int("front_door_port", d.front_door_port);
  f.Int("keeper_port", d.keeper_port);
  f.String("keeper_url", d.keeper_url);
  f.Ints("ingress_ports", d.ingress_ports);
  f.Int("lan_door_port", d.lan_door_port);
  f.String("daemon_build", d.daemon_build);
  // Without the key the endpoints keep their defaults.
  if (const json::Value* e = f.Find("endpoints")) {
    if (auto ok = ReadEndpoints(*e, d.endpoints); !ok) return base::Fail(ok.error());
  }
  f.Time("last_seen", d.last_seen);
  f.String("signin_receipt", d.sign_in_receipt);
  if (const json::Value* a = f.Find("admitted")) {
    if (auto ok = ReadAdmitted(*a, d.admitted); !ok) return base::Fail(ok.error());
  }
  if (!f.ok()) return base::Fail(f.err());
  return d;
}

namespace {

// Wraps the general error and the cause together, so a caller can test for either, and the text
// names both.
base::Error Malformed(const base::Error& why) {
  return base::WrapAll({ErrMalformedDevice, why},
                       fmt::format("parse device file: {}: {}", ErrMalformedDevice, why));
}

}  // namespace

base::Result<Device> ParseDevice(std::string_view data) {
  // The size is checked first, so an oversized text is refused before any parsing work is spent on
  // it.
  if (auto sized = CheckDocumentSize(data); !sized) return base::Fail(Malformed(sized.error()));
  // No value here is not yet a failure: the text goes on to the general decoder, which either
  // accepts it or supplies the error to report.
  if (std::optional<Device> d = ReadDeviceFields(data)) return std::move(*d);
  auto v = json::Decode(data);
  // A decoding error is carried over into d, so bad JSON and bad fields share the single wrap
  // below.
  base::Result<Device> d = v ? DeviceFromValue(*v) : base::Fail(v.error());
  if (!d) return base::Fail(Malformed(d.error()));
  return d;
}

base::Result<std::string> MarshalDocument(const Device& device) {
  std::string out;
  json::Writer w(out);
  EncodeDevice(w, device);
  // The newline is part of the stored text, so comparisons of whole documents must count it.
  out += '\n';
  return out;
}

// Returns the device with the sha of the file it came from, which a caller can pass to WriteDevice
// as the version. Store errors other than the size limit pass through unwrapped, so they stay
// distinct from a malformed document.
base::Result<Versioned<Device>> ReadDevice(const base::Context& ctx, Store& store,
                                           std::string_view device_id) {
  auto path = DevicePath(device_id);
  if (!path) return base::Fail(path.error());
  auto file = store.GetFile(ctx, *path);
  if (!file) {
    // Too large for the store to hand out is too large to be a document.
    if (base::Is(file.error(), store::ErrTooLarge)) return base::Fail(Malformed(file.error()));
    return base::Fail(file.error());
  }
  auto device = ParseDevice(file->data);
  if (!device) return base::Fail(device.error());
  return Versioned<Device>{std::move(*device), std::move(file->sha)};
}

base::Result<std::string> WriteDevice(const base::Context& ctx, Store& store,
                                      std::string_view version, const Device& device) {
  // The path comes from the device itself, so the file name and the id inside the document agree.
  auto path = DevicePath(device.device_id);
  if (!path) return base::Fail(path.error());
  auto data = MarshalDocument(device);
  if (!data) return base::Fail(base::Wrapf(data.error(), "encode {}: {}", *path, data.error()));
  return store.PutFile(ctx, *path, *data, version, CommitMessage(*path, version));
}

// Lists ids by file name alone, without opening a document, so an id listed here can still fail to
// parse in ReadDevice.
base::Result<std::vector<std::string>> ListDeviceIDs(const base::Context& ctx, Store& store) {
  auto entries = store.ListDir(ctx, kDevicesDir);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> ids;
  for (const Entry& e : *entries) {
    std::string_view name = e.name;
    if (!name.ends_with(kDeviceSuffix)) continue;
    name.remove_suffix(kDeviceSuffix.size());
    // Names that break the id rule are skipped without an error: ".json" leaves an empty id and is
    // dropped, while "dev-a.json" yields "dev-a".
    if (ValidDeviceID(name)) ids.emplace_back(name);
  }
  // Sorting makes the result independent of the order in which the store lists its entries.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace documents
