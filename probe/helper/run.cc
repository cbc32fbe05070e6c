// posix_spawn with two pipes, a pidfd and poll.
#include "probe/helper/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe/shared/pidfd.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "probe/helper/nofollow.h"
#include "probe/shared/fields.h"
#include "probe/shared/model.h"
#include "probe/shared/text.h"

// Starts one program with its output and error streams on pipes, collects both until they close,
// waits for the exit and returns status and text. A single deadline, fixed just after the start,
// bounds both the reading and the wait for exit, and passing it leads to the terminate, grace and
// kill path. Once the program has started, each way out goes through reap, which keeps the pid
// from being reused until then.
extern char** environ;

namespace probe::helper {

namespace {

using Steady = std::chrono::steady_clock;

// Rounds up by one millisecond, so a poll does not wake just before the deadline and spin: 0.4 ms
// left gives 1, not 0. The cap keeps the value within int; with 90 s left it gives 60000, and the
// callers loop until the deadline itself has passed.
int msUntil(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
}

// Waits for the child behind pidfd to exit until deadline; true when it did.
bool exitsBy(int pidfd, Steady::time_point deadline) {
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (Steady::now() >= deadline) return false;
  }
}

// Blocks until the child is gone, so callers first see it exit or send it a signal. Exit code 3
// gives 3, and death by SIGKILL gives 9, so the number alone does not tell the two apart.
std::int32_t reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return WTERMSIG(st);
  return st;
}

}  // namespace

base::Result<RunResult> run(const std::string& path, const std::vector<std::string>& args,
                            base::Duration timeout, const RunOptions& options) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may change errno.
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return base::Failf("pipe: {}", std::strerror(e));
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  // The tool starts with default signal handling and no blocked signals,
  // whatever the helper set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, with no PATH search. The error comes back as the return value, not
  // through errno.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Failf("could not start {}: {}", path, std::strerror(rc));
  // The parent must drop its write ends: while it held one, the reads below would never see end of
  // file, even after the tool had exited.
  outWrite = Fd();
  errWrite = Fd();
  // Our own child: its pid cannot be reused before we reap it, so the pidfd
  // surely names it.
  Fd pidfd(pidfdOpen(pid));

  const auto deadline = Steady::now() + timeout;
  std::array<std::string, 2> bufs;
  std::array<Fd*, 2> pipes = {&outRead, &errRead};
  char chunk[64 * 1024];
  bool timedOut = false;
  // Both pipes are polled together, because a tool blocked on a full error pipe would never finish
  // the output we were waiting for. The loop ends when both are closed.
  while (outRead || errRead) {
    std::array<pollfd, 2> pfds{};
    nfds_t n = 0;
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (*pipes[i]) {
        pfds[n] = pollfd{pipes[i]->get(), POLLIN, 0};
        // Maps the packed poll slot back to its stream: with output already closed, slot 0 stands
        // for stream 1.
        which[n++] = i;
      }
    }
    int ready = ::poll(pfds.data(), n, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Steady::now() >= deadline) {
      timedOut = true;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!pfds[k].revents) continue;
      int i = which[k];
      ssize_t got = ::read(pipes[i]->get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      // End of file and a read error both close this stream alone; the other goes on.
      if (got <= 0) {
        *pipes[i] = Fd();
        continue;
      }
      // The buffer never grows past maxOutput, so the subtraction cannot wrap. With a limit of 100
      // and 90 held, a read of 30 keeps 10, and later reads keep 0 but still drain the pipe.
      std::size_t keep =
          std::min<std::size_t>(static_cast<std::size_t>(got), options.maxOutput - bufs[i].size());
      bufs[i].append(chunk, keep);
    }
  }
  // Closed pipes do not prove an exit, since a tool can close its streams and run on, so the wait
  // uses what is left of the same deadline.
  if (!timedOut && pidfd && !exitsBy(pidfd.get(), deadline)) timedOut = true;

  if (timedOut) {
    if (pidfd) {
      (void)pidfdSignal(pidfd.get(), SIGTERM);
      if (!exitsBy(pidfd.get(), Steady::now() + options.grace)) {
        (void)pidfdSignal(pidfd.get(), SIGKILL);
      }
    } else {
      ::kill(pid, SIGKILL);
    }
    reap(pid);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return refuse(fmt::format("{} did not finish in {} s", fields::lastComponent(path), secs));
  }
  RunResult result;
  result.status = reap(pid);
  result.out = validUtf8(bufs[0]);
  result.err = validUtf8(bufs[1]);
  return result;
}

}  // namespace probe::helper
