// The two pidfd system calls, through syscall(2): the C library's own
// declarations are not usable from C++ on every system we build on.
#include "probe/shared/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace probe {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace probe
