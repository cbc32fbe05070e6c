// fake-relay: the fake relay (testing/fake_relay.h) as a program, for
// running overlay nodes by hand against it (their "relay-url" command takes
// the printed URL).
//
//   fake-relay
//
// Prints "fake relay: serving <url>" on standard output once it listens on
// 127.0.0.1, then reads commands on standard input, one a line:
//   carried FROM TO   prints "messages=N bytes=N dropped=N" for that direction
//   cut SELF PEER     cuts SELF's session towards PEER; prints "cut" or "none"
// and serves until standard input ends, SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "testing/fake_relay.h"

namespace {

void Command(relaytest::FakeRelay& relay, const std::string& line) {
  std::istringstream in(line);
  std::string verb, x, y;
  in >> verb >> x >> y;
  if (verb == "carried" && !y.empty()) {
    auto c = relay.CarriedFrom(x, y);
    fmt::print("messages={} bytes={} dropped={}\n", c.messages, c.bytes, c.dropped);
  } else if (verb == "cut" && !y.empty()) {
    fmt::print("{}\n", relay.Cut(x, y) ? "cut" : "none");
  } else if (!verb.empty()) {
    fmt::print("usage: carried FROM TO | cut SELF PEER\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    fmt::print(stderr, "usage: fake-relay\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit it

  relaytest::FakeRelay relay;
  fmt::print("fake relay: serving {}\n", relay.URL());
  std::fflush(stdout);

  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    fmt::print(stderr, "fake-relay: signalfd: {}\n", std::strerror(errno));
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
        Command(relay, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  ::close(sfd);
  relay.Close();
  return 0;
}
