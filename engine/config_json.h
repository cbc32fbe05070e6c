// JSON of the engine's records. Peer lists are read and written ("device_id",
// "public_key", ..., empty optional fields left out); a Config is only read,
// so no JSON text made here ever carries a private key. Parse errors are
// values, never exceptions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config.h"

namespace engine {

base::Result<Config> ParseConfigJSON(std::string_view text);
base::Result<std::vector<Peer>> ParsePeersJSON(std::string_view text);
std::string PeersJSON(const std::vector<Peer>& peers);

}  // namespace engine
