// Retiring the family's old privileged tool: its sudoers line and its root
// copy go, but only while the sudoers file is exactly the old installer's
// line. Either outcome is recorded. Runs at every start, before any request.
#pragma once

#include <functional>
#include <string>

#include "probe/helper/store.h"

namespace probe::helper {

// The most of the sudoers file read: the old line is far shorter, and a
// larger file is not it.
inline constexpr std::size_t kSudoersMaxBytes = 64 * 1024;

void retireLegacy(const Store& store, const std::function<std::string()>& now);

}  // namespace probe::helper
