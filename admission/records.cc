// The admission records' JSON forms and the ledger's two edits.
#include "admission/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace admission {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

void AdmissionLedger::Normalize() {
  // Version stays 0 when a ledger is fresh or its JSON has no "version". DecodeLedger leaves it
  // so; Pin and Deny call this first, so a ledger they edited is not written back as version 0.
  if (Version == 0) Version = 1;
}

void AdmissionLedger::Pin(const std::string& device_id, std::string key, std::string name,
                          std::string by, std::string signed_from, std::string how,
                          base::WallTime at) {
  Normalize();
  // AdmissionPin is filled by position and its third field is the time, so at moves ahead of by
  // although it is the last parameter. An existing pin for the device is replaced whole, including
  // its admission time.
  Pinned[device_id] = AdmissionPin{std::move(key), std::move(name),        at,
                                   std::move(by),  std::move(signed_from), std::move(how)};
  // Pin and Deny each erase from the other map, which keeps a device out of both at once.
  Denied.erase(device_id);
}

void AdmissionLedger::Deny(const std::string& device_id, std::string key, std::string by,
                           base::WallTime at) {
  Normalize();
  if (key.empty()) {
    // This lookup must come before the erase below, which destroys the only copy of the key. With
    // a pin holding "KB=" and an empty key, the denial records "KB="; with no pin either, the key
    // stays empty and EncodeLedger omits it.
    if (auto it = Pinned.find(device_id); it != Pinned.end()) key = it->second.PublicKey;
  }
  Pinned.erase(device_id);
  Denied[device_id] = AdmissionDenial{std::move(key), at, std::move(by)};
}

base::Error Refusal(std::string_view code, int status) {
  // The code goes in twice: as the error's text, and in a typed payload that callers get back with
  // base::As<AdmissionRefusal> to read Code and Status.
  return base::WithPayload(std::string(code), AdmissionRefusal{std::string(code), status});
}

namespace {

// Decoding: wrong types fail (as a strict decoder would), unknown keys are
// passed over, absent keys keep their zero value.
struct Reader {
  // Held by reference, so the parsed document must outlive the Reader and the pointers that Obj
  // and List return into it.
  const json& j;
  std::string Str(const char* key) const {
    auto it = j.find(key);
    // An explicit null counts as absent here and in the other readers, so {"name": null} and {}
    // both give "".
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::runtime_error(fmt::format("\"{}\" is not a string", key));
    return it->get<std::string>();
  }
  int64_t Int(const char* key) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    // A number with a fraction part such as 1.0 is a float to the JSON library and is refused, as
    // is the quoted "1".
    if (!it->is_number_integer())
      throw std::runtime_error(fmt::format("\"{}\" is not an integer", key));
    return it->get<int64_t>();
  }
  base::WallTime Time(const char* key) const {
    std::string s = Str(key);
    // An absent, null or empty time gives the zero WallTime. Text that is present but does not
    // parse throws, with the key put before the parser's message.
    if (s.empty()) return base::WallTime{};
    auto t = base::ParseRFC3339(s);
    if (!t) throw std::runtime_error(fmt::format("\"{}\": {}", key, t.error().text()));
    return *t;
  }
  // Returns nullptr for absent or null, so callers can tell a missing object from an empty one;
  // another type throws.
  const json* Obj(const char* key) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw std::runtime_error(fmt::format("\"{}\" is not an object", key));
    return &*it;
  }
  const json* List(const char* key) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_array()) throw std::runtime_error(fmt::format("\"{}\" is not a list", key));
    return &*it;
  }
};

// Runs fill on the parsed object and turns exceptions into an error Result. The readers can
// therefore throw from any depth, and the caller gets either a complete value or an error, not a
// half-filled record. The result type is taken from what fill returns; the call inside decltype is
// not executed.
template <class F>
auto Decode(std::string_view text, F&& fill) -> base::Result<decltype(fill(json()))> {
  try {
    json j = json::parse(text);
    // Valid JSON such as [] or 3 still fails here, before a Reader looks up keys in it.
    if (!j.is_object()) return base::Failf("not a JSON object");
    return fill(j);
  } catch (const std::exception& e) {
    // The message is passed as an argument, not as the format string, because it can quote input
    // that contains braces.
    return base::Failf("{}", e.what());
  }
}

std::string Time(base::WallTime t) { return base::FormatRFC3339Nano(t); }

// Used for the fields marked "?" in the header. Leaving out an empty string loses nothing, since
// Reader::Str reads an absent key as "".
void PutIf(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Writes the three keys even when they are empty. EncodeOwnerRecord relies on that, while
// EncodeAdmissions checks Empty() first to leave the object out.
ordered_json KDFJSON(const OwnerKDF& k) {
  ordered_json j;
  j["algo"] = k.Algo;
  j["iterations"] = k.Iterations;
  j["salt"] = k.Salt;
  return j;
}

// Takes the pointer from Reader::Obj as it is: nullptr, for an absent object, becomes an empty
// OwnerKDF.
OwnerKDF ReadKDF(const json* j) {
  if (!j) return {};
  Reader r{*j};
  return OwnerKDF{r.Str("algo"), r.Int("iterations"), r.Str("salt")};
}

ordered_json PinJSON(const AdmissionPin& p) {
  ordered_json j;
  j["wg_public_key"] = p.PublicKey;
  PutIf(j, "name", p.Name);
  j["admitted_at"] = Time(p.AdmittedAt);
  PutIf(j, "by", p.By);
  PutIf(j, "signed_from", p.SignedFrom);
  j["how"] = p.How;
  return j;
}

// ordered_json keeps keys in the order they are assigned, so the order of these lines is the order
// in the file.
ordered_json StatementJSON(const AdmissionStatement& s) {
  ordered_json j;
  j["device_id"] = s.DeviceID;
  j["wg_public_key"] = s.PublicKey;
  PutIf(j, "name", s.Name);
  j["choice"] = s.Choice;
  j["nonce"] = s.Nonce;
  j["ts"] = s.TS;
  PutIf(j, "by", s.By);
  PutIf(j, "signed_from", s.SignedFrom);
  j["signature"] = s.Signature;
  PutIf(j, "network", s.Network);
  PutIf(j, "signer", s.Signer);
  return j;
}

AdmissionStatement ReadStatement(const json& j) {
  Reader r{j};
  // Filled by position with eleven strings, so the calls must follow the field order of
  // AdmissionStatement; the compiler would accept two swapped ones. Absent fields become "", and
  // nothing here checks the signature or the choice.
  return AdmissionStatement{r.Str("device_id"), r.Str("wg_public_key"), r.Str("name"),
                            r.Str("choice"),    r.Str("nonce"),         r.Str("ts"),
                            r.Str("by"),        r.Str("signed_from"),   r.Str("signature"),
                            r.Str("network"),   r.Str("signer")};
}

OwnerGenesis ReadGenesis(const json& j) {
  Reader r{j};
  // Positional as well: the order must match OwnerGenesis.
  return OwnerGenesis{r.Str("public_key"),   r.Str("recovery_public_key"),
                      ReadKDF(r.Obj("kdf")), ReadKDF(r.Obj("recovery_kdf")),
                      r.Str("nonce"),        r.Str("ts"),
                      r.Str("signature")};
}

OwnerRotation ReadRotation(const json& j) {
  Reader r{j};
  // Differs from the genesis by "signed_by", which sits just before the signature in the struct
  // and so here too.
  return OwnerRotation{r.Str("public_key"),   r.Str("recovery_public_key"),
                       ReadKDF(r.Obj("kdf")), ReadKDF(r.Obj("recovery_kdf")),
                       r.Str("nonce"),        r.Str("ts"),
                       r.Str("signed_by"),    r.Str("signature")};
}

ordered_json RowJSON(const AdmissionRow& row) {
  ordered_json j;
  j["device_id"] = row.DeviceID;
  // Kept in a named variable because items() only refers to the object; looping over a temporary's
  // items() could leave the loop reading a destroyed value.
  const ordered_json pin = PinJSON(row.Pin);
  // Copies the pin's fields to the row's top level, beside "device_id", instead of nesting them. A
  // denied row also carries "admitted_at" and "how" this way.
  for (const auto& [k, v] : pin.items()) j[k] = v;
  if (row.DeniedAt) j["denied_at"] = Time(*row.DeniedAt);
  return j;
}

}  // namespace

std::string EncodeLedger(const AdmissionLedger& l) {
  ordered_json j;
  j["version"] = l.Version;
  PutIf(j, "network", l.Network);
  // The three containers are created before their loops so that an empty ledger writes [] and {}
  // rather than lacking the keys.
  j["statements"] = ordered_json::array();
  for (const auto& s : l.Statements) j["statements"].push_back(StatementJSON(s));
  j["pinned"] = ordered_json::object();
  for (const auto& [id, p] : l.Pinned) j["pinned"][id] = PinJSON(p);
  j["denied"] = ordered_json::object();
  for (const auto& [id, d] : l.Denied) {
    ordered_json dj;
    // A denial can have no key, when Deny was given none and found no pin.
    PutIf(dj, "wg_public_key", d.PublicKey);
    dj["denied_at"] = Time(d.DeniedAt);
    PutIf(dj, "by", d.By);
    j["denied"][id] = std::move(dj);
  }
  return j.dump(2);
}

base::Result<AdmissionLedger> DecodeLedger(std::string_view text) {
  // One malformed entry makes the whole decode fail; bad rows are not skipped. Version is kept as
  // read, without a call to Normalize.
  return Decode(text, [](const json& j) {
    Reader r{j};
    AdmissionLedger l;
    l.Version = static_cast<int>(r.Int("version"));
    l.Network = r.Str("network");
    if (const json* st = r.List("statements")) {
      for (const auto& s : *st) {
        if (!s.is_object()) throw std::runtime_error("a statement is not an object");
        l.Statements.push_back(ReadStatement(s));
      }
    }
    if (const json* pins = r.Obj("pinned")) {
      // The device id is the object's key and does not appear inside the pin itself.
      for (const auto& [id, p] : pins->items()) {
        if (!p.is_object()) throw std::runtime_error("a pin is not an object");
        Reader pr{p};
        l.Pinned[id] = AdmissionPin{pr.Str("wg_public_key"), pr.Str("name"),
                                    pr.Time("admitted_at"),  pr.Str("by"),
                                    pr.Str("signed_from"),   pr.Str("how")};
      }
    }
    if (const json* denied = r.Obj("denied")) {
      for (const auto& [id, d] : denied->items()) {
        if (!d.is_object()) throw std::runtime_error("a denial is not an object");
        Reader dr{d};
        l.Denied[id] = AdmissionDenial{dr.Str("wg_public_key"), dr.Time("denied_at"), dr.Str("by")};
      }
    }
    return l;
  });
}

std::string EncodeOwnerRecord(const OwnerRecord& r) {
  auto genesis = [](const OwnerGenesis& g) {
    ordered_json j;
    j["public_key"] = g.PublicKey;
    j["recovery_public_key"] = g.RecoveryPublicKey;
    j["kdf"] = KDFJSON(g.KDF);
    j["recovery_kdf"] = KDFJSON(g.RecoveryKDF);
    j["nonce"] = g.Nonce;
    j["ts"] = g.TS;
    j["signature"] = g.Signature;
    return j;
  };
  ordered_json j;
  j["version"] = r.Version == 0 ? 1 : r.Version;
  PutIf(j, "network", r.Network);
  j["genesis"] = genesis(r.Genesis);
  // Unlike the ledger's lists, an empty chain leaves "rotations" out. The array order is the chain
  // order and is kept on reading.
  if (!r.Rotations.empty()) {
    j["rotations"] = ordered_json::array();
    for (const auto& rot : r.Rotations) {
      ordered_json rj;
      rj["public_key"] = rot.PublicKey;
      rj["recovery_public_key"] = rot.RecoveryPublicKey;
      rj["kdf"] = KDFJSON(rot.KDF);
      rj["recovery_kdf"] = KDFJSON(rot.RecoveryKDF);
      rj["nonce"] = rot.Nonce;
      rj["ts"] = rot.TS;
      rj["signed_by"] = rot.SignedBy;
      rj["signature"] = rot.Signature;
      j["rotations"].push_back(std::move(rj));
    }
  }
  return j.dump(2);
}

base::Result<OwnerRecord> DecodeOwnerRecord(std::string_view text) {
  return Decode(text, [](const json& j) {
    Reader r{j};
    OwnerRecord rec;
    rec.Version = static_cast<int>(r.Int("version"));
    rec.Network = r.Str("network");
    // A record without "genesis" still decodes, with an empty genesis, and ChainLen() counts it as
    // 1. Callers have to judge the content themselves.
    if (const json* g = r.Obj("genesis")) rec.Genesis = ReadGenesis(*g);
    if (const json* rots = r.List("rotations")) {
      for (const auto& rot : *rots) {
        if (!rot.is_object()) throw std::runtime_error("a rotation is not an object");
        rec.Rotations.push_back(ReadRotation(rot));
      }
    }
    return rec;
  });
}

std::string EncodeSeen(const AdmissionSeen& s) {
  ordered_json j;
  j["chain_len"] = s.ChainLen;
  j["devices"] = ordered_json::object();
  // The doubled braces build an object with one pair, {"ts": "..."}, not an array; DecodeSeen
  // expects an object for each device.
  for (const auto& [id, ts] : s.Devices) j["devices"][id] = ordered_json{{"ts", ts}};
  return j.dump(2);
}

base::Result<AdmissionSeen> DecodeSeen(std::string_view text) {
  return Decode(text, [](const json& j) {
    Reader r{j};
    AdmissionSeen s;
    s.ChainLen = static_cast<int>(r.Int("chain_len"));
    if (const json* devs = r.Obj("devices")) {
      for (const auto& [id, d] : devs->items()) {
        if (!d.is_object()) throw std::runtime_error("a device mark is not an object");
        s.Devices[id] = Reader{d}.Str("ts");
      }
    }
    return s;
  });
}

std::string EncodeAdmissions(const Admissions& a) {
  ordered_json j;
  j["holder"] = a.Holder;
  PutIf(j, "path", a.Path);
  PutIf(j, "network_id", a.NetworkID);
  // Starts from an explicit array so that no rows give [] and not null. Both the pinned and the
  // denied lists use it.
  auto rows = [](const std::vector<AdmissionRow>& v) {
    ordered_json out = ordered_json::array();
    for (const auto& r : v) out.push_back(RowJSON(r));
    return out;
  };
  j["pinned"] = rows(a.Pinned);
  j["pending"] = ordered_json::array();
  for (const auto& p : a.Pending) {
    ordered_json pj;
    pj["device_id"] = p.DeviceID;
    PutIf(pj, "name", p.Name);
    pj["wg_public_key"] = p.PublicKey;
    PutIf(pj, "overlay_ip", p.OverlayIP);
    pj["reason"] = p.Reason;
    PutIf(pj, "pinned_key", p.PinnedKey);
    pj["first_seen"] = Time(p.FirstSeen);
    PutIf(pj, "signin_receipt", p.SignInReceipt);
    j["pending"].push_back(std::move(pj));
  }
  j["denied"] = rows(a.Denied);
  j["version"] = a.Version;
  j["writes"] = a.Writes;
  j["statement_rows"] = a.StatementRows;
  ordered_json o;
  o["set"] = a.Owner.Set;
  PutIf(o, "fingerprint", a.Owner.Fingerprint);
  PutIf(o, "recovery_fingerprint", a.Owner.RecoveryFingerprint);
  // The report shows a key derivation only when one is present, so a reader can take a missing
  // "kdf" to mean there is none.
  if (!a.Owner.KDF.Empty()) o["kdf"] = KDFJSON(a.Owner.KDF);
  if (!a.Owner.RecoveryKDF.Empty()) o["recovery_kdf"] = KDFJSON(a.Owner.RecoveryKDF);
  PutIf(o, "set_at", a.Owner.SetAt);
  o["rotations"] = a.Owner.Rotations;
  PutIf(o, "error", a.Owner.Error);
  j["owner"] = std::move(o);
  j["ignored"] = ordered_json::array();
  for (const auto& r : a.Ignored) {
    ordered_json rj;
    rj["device_id"] = r.DeviceID;
    rj["wg_public_key"] = r.PublicKey;
    PutIf(rj, "choice", r.Choice);
    rj["reason"] = r.Reason;
    j["ignored"].push_back(std::move(rj));
  }
  PutIf(j, "error", a.Error);
  return j.dump();
}

base::Result<AdmissionStatement> DecodeStatement(std::string_view text) {
  // Only the shape is checked: {} decodes to a statement of empty strings. The same holds for the
  // genesis and rotation decoders below.
  return Decode(text, [](const json& j) { return ReadStatement(j); });
}
base::Result<OwnerGenesis> DecodeGenesis(std::string_view text) {
  return Decode(text, [](const json& j) { return ReadGenesis(j); });
}
base::Result<OwnerRotation> DecodeRotation(std::string_view text) {
  return Decode(text, [](const json& j) { return ReadRotation(j); });
}

}  // namespace admission
