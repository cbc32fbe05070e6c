// The documents as JSON values (for documents/ and the snapshot cache only). The stored files
// and every record that embeds a document (the snapshot cache) go through
// these, so a document is written the same way wherever it lands.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "documents/documents.h"
#include "documents/json_codec.h"

namespace documents {

// Keys in field order; "relay" null when unset; optional keys left out.
// Fails when relay or lan_lane holds text that is not JSON.
base::Result<json::Value> NetworkToValue(const Network& network);
// Reads the fields of a decoded network document; no schema check.
base::Result<Network> NetworkFromValue(const json::Value& v);

base::Result<json::Value> DeviceToValue(const Device& device);
// Reads the fields of a decoded device document; validates nothing. The
// error is the decoder's account alone (ParseDevice adds its prefix and
// ErrMalformedDevice).
base::Result<Device> DeviceFromValue(const json::Value& v);

// Writes the device document at the writer's place: the bytes of
// Encode(DeviceToValue(device)) there, without the tree.
void EncodeDevice(json::Writer& w, const Device& device);

// The typed read of a device document: the fields read from the text as the
// parser meets them, without a tree. Takes what DeviceFromValue(Decode(text))
// reads the same way; gives nullopt for anything else (a text that does not
// decode, a field of the wrong type, a repeated field, a top level that is
// not an object), which the caller then reads through the tree for its
// result and its exact error.
std::optional<Device> ReadDeviceFields(std::string_view text);

// Refuses a document text over kMaxDocumentBytes: "the document is N bytes,
// over the limit of 262144".
base::Status CheckDocumentSize(std::string_view data);

}  // namespace documents
