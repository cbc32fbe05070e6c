// Helpers shared by the accounts module's files (not part of its interface).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "http/body.h"

namespace accounts::internal {

// Up to limit bytes of body; the rest is left unread (an over-long answer
// then fails to parse, as a cut one would).
base::Result<std::string> ReadUpTo(http::Body& body, int64_t limit);

// A JSON object, or why not (the parser's words).
base::Result<nlohmann::json> ParseObject(std::string_view text);

// The string under key: "" when absent or null; fails for another type.
base::Result<std::string> StringField(const nlohmann::json& obj, std::string_view key);

// The answer's "error" string, "" when it has none.
std::string ReasonOf(std::string_view body);

// "Bearer " tokens, attestations and key sets go only over https or to a
// loopback host (egress/secret_road.h).
inline constexpr std::string_view kAccountTokens = "account tokens";

}  // namespace accounts::internal
