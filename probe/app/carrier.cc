// The carrier's two verbs. The forwarding loop reads the blocked signals from
// a signalfd and keeps the pending KILL as a deadline of its poll, so one
// thread spawns, forwards, kills after the grace and reaps the child.
#include "probe/app/carrier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace probe {

const int Carrier::kForwarded[Carrier::kForwardedCount] = {SIGTERM, SIGINT,  SIGHUP,
                                                           SIGQUIT, SIGUSR1, SIGUSR2};

namespace {

using std::chrono::steady_clock;

std::string errnoText(int e) { return std::strerror(e); }

sigset_t forwardedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : Carrier::kForwarded) sigaddset(&set, s);
  return set;
}

// The child's status once it has ended, without waiting.
std::optional<int> reaped(pid_t child) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == child) return status;
  if (got < 0) Carrier::fail("carry: wait: " + errnoText(errno), 126);
  return std::nullopt;
}

// Waits for the child without forwarding: what is left when the signal
// descriptor cannot be polled any more.
[[noreturn]] void waitPlainly(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) Carrier::fail("carry: wait: " + errnoText(errno), 126);
  }
  Carrier::exitAs(status);
}

}  // namespace

void Carrier::fail(std::string_view message, int status) {
  std::string line = "wendle-probe: ";
  line += message;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::exit(status);
}

void Carrier::exitAs(int waitStatus) {
  if (!WIFSIGNALED(waitStatus)) std::exit((waitStatus >> 8) & 0xff);
  int s = WTERMSIG(waitStatus);
  // End by the same signal, so the carrier's own parent sees what the child
  // met. KILL and STOP keep their default action whatever is asked.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(s, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, s);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(s);
  // A signal whose default action does not end a process.
  std::exit(128 + s);
}

void Carrier::carry(std::span<const std::string> arguments) const {
  if (arguments.size() < 2 || arguments[0] != "--") fail("carry -- <program> [args…]", 2);
  const std::string& program = arguments[1];
  std::vector<std::string> words(arguments.begin() + 1, arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The forwarded signals and SIGCHLD wait in the kernel from here on, so
  // none can end the carrier and none is lost before the loop reads it. A
  // SIGCHLD that the carrier inherited as ignored would have the kernel reap
  // the child before the carrier sees how it ended.
  sigset_t watched = forwardedSet();
  sigaddset(&watched, SIGCHLD);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
  if (pthread_sigmask(SIG_BLOCK, &watched, nullptr) != 0) {
    fail("carry: signal mask: " + errnoText(errno), 126);
  }
  int sfd = signalfd(-1, &watched, SFD_CLOEXEC);
  if (sfd < 0) fail("carry: signalfd: " + errnoText(errno), 126);

  // The child starts with the six signals at their default action and
  // nothing blocked; it inherits the descriptors, the working directory and
  // the process group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults = forwardedSet();
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int rc = posix_spawn(&child, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail("carry: " + program + ": " + errnoText(rc), rc == ENOENT ? 127 : 126);

  // Every TERM or INT asks for a KILL one grace later and none is taken
  // back; the earliest is the one that matters, since the child cannot
  // outlive it.
  std::optional<steady_clock::time_point> killAt;
  for (;;) {
    int timeout = -1;
    if (killAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt - steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd p = {sfd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno != EINTR) waitPlainly(child);
    if (killAt && steady_clock::now() >= *killAt) {
      ::kill(child, SIGKILL);
      killAt.reset();
    }
    if (n <= 0) continue;
    signalfd_siginfo infos[8];
    ssize_t got = ::read(sfd, infos, sizeof infos);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      waitPlainly(child);
    }
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof infos[0]; ++i) {
      int s = static_cast<int>(infos[i].ssi_signo);
      if (s == SIGCHLD) {
        if (auto status = reaped(child)) exitAs(*status);
        continue;
      }
      ::kill(child, s);
      if ((s == SIGTERM || s == SIGINT) && !killAt) {
        killAt = steady_clock::now() + settings_.stopGrace;
      }
    }
  }
}

void Carrier::lan(std::span<const std::string> arguments) const {
  if (arguments.size() != 1) fail("lan <ipv4 gateway>", 2);
  const std::string& text = arguments[0];
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(settings_.lanPort);
  if (inet_pton(AF_INET, text.c_str(), &to.sin_addr) != 1) {
    fail("lan: not an IPv4 address: " + text, 2);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("lan: no socket: " + errnoText(errno), 2);
  bool sent = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const char zero = 0;
    sent = ::send(fd, &zero, 1, 0) == 1;
  }
  ::close(fd);
  if (sent) std::exit(0);
  std::this_thread::sleep_for(settings_.lingerAfterRefusal);
  std::exit(3);
}

}  // namespace probe
