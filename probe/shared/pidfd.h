// Process descriptors: a handle on one process that a reused pid can never
// redirect. Signals are sent through it. Internal to the helper.
#pragma once

#include <sys/types.h>

namespace probe {

// A pidfd for pid, or -1 with errno set.
int pidfdOpen(pid_t pid);
// Sends sig to the process behind pidfd; 0 or -1 with errno set (ESRCH once
// that process has ended, whatever now holds its pid).
int pidfdSignal(int pidfd, int sig);

}  // namespace probe
