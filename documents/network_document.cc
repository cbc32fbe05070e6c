// "network.json": decoding, encoding, the relay and LAN-lane readings, and
// reading and writing it through a Store.
#include <fmt/format.h>

#include "base/text.h"
#include "documents/document_json.h"
#include "documents/documents.h"

namespace documents {

using store::Store;

namespace {

// Turns network.json text into a Network and back, and answers questions about its raw relay and
// lan_lane settings. A Network holds both settings as JSON text: reading keeps the compact text,
// and writing parses it again so that it is embedded as a value, not as a quoted string.
// ParseNetwork checks the size, decodes, reads the fields and then checks the schema, while
// MarshalDocument builds a tree and encodes it. ReadNetwork hands out the file's sha as the
// version, and WriteNetwork passes the caller's version to PutFile.
constexpr std::string_view kKeeper = "keeper";

// The raw setting decoded, or null when it is empty or not JSON.
json::Value DecodeSetting(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = json::Decode(raw);
  if (!v) return nullptr;
  return std::move(*v);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// A raw setting as a value to embed; its key names it in the error.
base::Result<json::Value> RawValue(std::string_view key, std::string_view raw) {
  // Unlike DecodeSetting this keeps the failure, so a Network whose raw text does not parse cannot
  // be encoded at all.
  auto v = json::Decode(raw);
  if (!v)
    return base::Fail(
        base::Wrapf(v.error(), "\"{}\" holds text that is not JSON: {}", key, v.error()));
  return std::move(*v);
}

}  // namespace

// Off unless the setting is an object whose "enabled" is the boolean true: empty text, null,
// unreadable text and {"enabled":1} all read as false.
bool Network::RelayEnabled() const {
  json::Value v = DecodeSetting(relay);
  if (!v.is_object()) return false;
  auto it = v.find("enabled");
  // The type is checked first because nlohmann's get<bool> throws on a value of another type.
  if (it == v.end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

bool Network::RelayFollowsKeeper() const {
  std::string_view trimmed = TrimSpace(relay);
  // This must come before DecodeSetting, which returns null both for a JSON null and for
  // unreadable text. Here the two differ: " null " follows the keeper, while broken text does not
  // and so counts as a record.
  if (trimmed.empty() || trimmed == "null") return true;
  json::Value v = DecodeSetting(relay);
  if (!v.is_object()) return false;
  auto it = v.find("from");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == kKeeper;
}

std::string Network::RelaySource() const { return RelayFollowsKeeper() ? "keeper" : "record"; }

bool Network::LANLaneEnabled() const {
  // The lane defaults to on, the reverse of the relay: only an object with "enabled" set to false
  // turns it off.
  if (lan_lane.empty()) return true;
  auto v = json::Decode(lan_lane);
  // A setting that cannot be read never turns the lane off.
  if (!v || !v->is_object()) return true;
  auto it = v->find("enabled");
  if (it == v->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

base::Result<std::string> Network::MarshalJSON() const {
  auto v = NetworkToValue(*this);
  if (!v) return base::Fail(v.error());
  return json::Compact(*v);
}

base::Result<json::Value> NetworkToValue(const Network& n) {
  json::Value o = json::Value::object();
  o["schema"] = n.schema;
  o["name"] = n.name;
  o["created_at"] = base::FormatRFC3339Nano(n.created_at);
  o["authority_device"] = n.authority_device;
  o["overlay_cidr"] = n.overlay_cidr;
  // Empty optional fields get no key, so an absent key and an empty string are the same state.
  if (!n.dns_label.empty()) o["dns_label"] = n.dns_label;
  if (!n.link.empty()) o["link"] = n.link;
  if (!n.purpose.empty()) o["purpose"] = n.purpose;
  if (n.relay.empty()) {
    // The relay key is written even when empty. It then reads back through Raw as the text "null"
    // rather than "", which is why RelayFollowsKeeper accepts both.
    o["relay"] = nullptr;
  } else {
    auto relay = RawValue("relay", n.relay);
    if (!relay) return base::Fail(relay.error());
    o["relay"] = std::move(*relay);
  }
  if (!n.lan_lane.empty()) {
    auto lane = RawValue("lan_lane", n.lan_lane);
    if (!lane) return base::Fail(lane.error());
    o["lan_lane"] = std::move(*lane);
  }
  return o;
}

base::Result<Network> NetworkFromValue(const json::Value& v) {
  if (auto ok = json::ExpectObject(v, ""); !ok) return base::Fail(ok.error());
  Network n;
  // The reader keeps a reference to v, and its first failure silences the later calls, so one
  // check after the last field is enough.
  json::FieldReader f(v, "");
  f.Int("schema", n.schema);
  f.String("name", n.name);
  f.Time("created_at", n.created_at);
  f.String("authority_device", n.authority_device);
  f.String("overlay_cidr", n.overlay_cidr);
  f.String("dns_label", n.dns_label);
  f.String("link", n.link);
  f.String("purpose", n.purpose);
  f.Raw("relay", n.relay);
  f.Raw("lan_lane", n.lan_lane);
  if (!f.ok()) return base::Fail(f.err());
  return n;
}

base::Status CheckDocumentSize(std::string_view data) {
  if (data.size() <= kMaxDocumentBytes) return base::Ok();
  return base::Failf("the document is {} bytes, over the limit of {}", data.size(),
                     kMaxDocumentBytes);
}

base::Result<Network> ParseNetwork(std::string_view data) {
  // The size is checked before decoding, so an oversized text is never parsed.
  if (auto sized = CheckDocumentSize(data); !sized) {
    return base::Fail(base::Wrap(sized.error(), "parse network.json"));
  }
  auto v = json::Decode(data);
  base::Result<Network> n = v ? NetworkFromValue(*v) : base::Fail(v.error());
  if (!n) return base::Fail(base::Wrap(n.error(), "parse network.json"));
  // Reached only once the fields have been read, and reported without the "parse network.json"
  // prefix of the errors above.
  if (n->schema != kSchemaVersion) return base::Failf("network schema {} not supported", n->schema);
  return n;
}

base::Result<std::string> MarshalDocument(const Network& network) {
  auto v = NetworkToValue(network);
  if (!v) return base::Fail(v.error());
  return json::Encode(*v);
}

std::string CommitMessage(std::string_view path, std::string_view version) {
  // An empty version means the file does not exist yet: "" gives "coravel: create network.json"
  // for that path, any other version gives "update".
  return fmt::format("coravel: {} {}", version.empty() ? "create" : "update", path);
}

base::Result<Versioned<Network>> ReadNetwork(const base::Context& ctx, Store& store) {
  auto file = store.GetFile(ctx, kNetworkPath);
  if (!file) return base::Fail(file.error());
  auto network = ParseNetwork(file->data);
  if (!network) return base::Fail(network.error());
  return Versioned<Network>{std::move(*network), std::move(file->sha)};
}

base::Result<std::string> WriteNetwork(const base::Context& ctx, Store& store,
                                       std::string_view version, const Network& network) {
  // Encoding comes first, so a setting that does not parse fails before the store is called.
  auto data = MarshalDocument(network);
  if (!data)
    return base::Fail(base::Wrapf(data.error(), "encode {}: {}", kNetworkPath, data.error()));
  return store.PutFile(ctx, kNetworkPath, *data, version, CommitMessage(kNetworkPath, version));
}

bool ValidPurpose(std::string_view purpose) {
  return purpose.empty() || purpose == kPurposePlace || purpose == kPurposeAlwaysOn;
}

}  // namespace documents
