// Helpers shared by the hosted client's files (not part of its interface).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "http/url.h"

namespace hosted::internal {

// p without leading and trailing "/".
std::string TrimSlashes(std::string_view p);
// Not empty, "." or "..".
bool UsableSegment(std::string_view s);
// The store path without its outer "/", each segment percent-encoded on its
// own; an empty, "." or ".." segment fails (text names method and path).
base::Result<std::string> EscapeStorePath(std::string_view method, std::string_view store_path);
// "localhost", 127.0.0.0/8 or ::1.
bool LoopbackHost(const std::string& host);
// https and wss anywhere; http and ws only to a loopback host; any other
// scheme fails with "unsupported worker URL scheme %q".
base::Status CheckSecretRoad(const http::URL& url);

base::Result<nlohmann::json> ParseJSON(std::string_view body);
// ParseJSON that also wants an object.
base::Result<nlohmann::json> ParseObject(std::string_view body);
// The string under key, "" when absent or null; fails for another type.
base::Result<std::string> StringField(const nlohmann::json& obj, std::string_view key);
// The payload's JSON text, or "hosted: <method> <path>: encode the request:
// <why>".
base::Result<std::string> Encode(std::string_view method, std::string_view path,
                                 const nlohmann::ordered_json& j);

}  // namespace hosted::internal
