// Reading an XML property list (what a power-sampling tool prints) into a
// foreign Value, which `JSON::safe` then makes fit for a reply.
#pragma once

#include <optional>
#include <string_view>

#include "probe/shared/json.h"

namespace probe::helper {

// The property list's top-level value, or nothing when the text is not an
// XML property list.
std::optional<Value> parsePlist(std::string_view text);

}  // namespace probe::helper
