// The Authenticator on PAM: the password goes through the conversation to
// the service's stack ("wendle-probe" by default, a setting), then the
// account check. Only the broker uses it.
#pragma once

#include <memory>
#include <string>

#include "probe/helper/authorization.h"

namespace probe::helper {

std::unique_ptr<Authenticator> pamAuthenticator(std::string service);

}  // namespace probe::helper
