// Key texts of the configuration protocol: 64 hex digits, written in lower
// case. Parsing accepts either case; anything else is refused without the
// text being echoed (it may be a secret).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wireguard/crypto.h"

namespace wireguard {

std::optional<Key> ParseHexKey(std::string_view hex);
std::string HexKey(const Key& k);
// Standard base64 (for names of public keys in log lines).
std::string Base64Key(const Key& k);

}  // namespace wireguard
