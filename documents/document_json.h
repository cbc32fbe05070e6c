// The documents as JSON values (for documents/ and the snapshot cache only). The stored files
// and every record that embeds a document (the snapshot cache) go through
// these, so a document is written the same way wherever it lands.
#pragma once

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

// Refuses a document text over kMaxDocumentBytes: "the document is N bytes,
// over the limit of 262144".
base::Status CheckDocumentSize(std::string_view data);

}  // namespace documents
