// The main loop of the fake servers run as programs: they serve until
// standard input ends, SIGINT or SIGTERM, handing each line read on
// standard input to the program.
//
//   sigset_t stop = BlockStopSignals();  // before any thread starts
//   ... start the server ...
//   return ServeUntilStopped("fake-x", stop, [&](const std::string& line) { ... });
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace testing_programs {

// Blocks SIGINT and SIGTERM in this thread (and the threads it starts after)
// so that ServeUntilStopped receives them; the set blocked.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Hands each line of standard input to on_line until it ends or a signal of
// stop comes; the program's exit status.
inline int ServeUntilStopped(const char* program, const sigset_t& stop,
                             const std::function<void(const std::string&)>& on_line) {
  int sfd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (sfd < 0) {
    fmt::print(stderr, "{}: signalfd: {}\n", program, std::strerror(errno));
    return 1;
  }
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        on_line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  ::close(sfd);
  return 0;
}

}  // namespace testing_programs
