// The control server's Commander over the daemon: which operations become
// commands on the supervising task and which run on the caller's thread.
#pragma once

#include <memory>

#include "control/commands.h"

namespace dovand {

class Daemon;

// Operations whose work is not written yet answer an error that says so.
std::shared_ptr<control::Commander> NewCommander(std::weak_ptr<Daemon> daemon);

}  // namespace dovand
