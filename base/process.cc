// RunProgram on posix_spawn and poll.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/internal/errno_text.h"

extern char** environ;

namespace base {

namespace {

// Both ends of a pipe, closed when the guard goes.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    CloseEnd(0);
    CloseEnd(1);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// The signal names Go prints for the usual endings.
std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

std::string ProgramResult::StatusText() const {
  if (signal != 0) return "signal: " + SignalText(signal);
  return fmt::format("exit status {}", exit_status);
}

Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, std::string_view input) {
  if (argv.empty()) return Failf("run a program: no program given");
  Pipe in, out, err;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return Failf("run {}: pipe: {}", argv[0], ErrnoText(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Failf("fork/exec {}: {}", argv[0], ErrnoText(spawned));
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  // Our end of the input never blocks, or a program that writes while we
  // feed it would wait on us as we wait on it.
  ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);

  // A program that exits without reading its input makes our write fail
  // with EPIPE; the signal that comes with it is held back on this thread
  // and taken away again below.
  sigset_t pipe_only, saved;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  bool broke_pipe = false;

  ProgramResult result;
  if (input.empty()) in.CloseEnd(1);
  while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3] = {{in.fd[1], POLLOUT, 0}, {out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in.fd[1] >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in.fd[1], input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno == EPIPE) broke_pipe = true;
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) in.CloseEnd(1);
    }
    for (int i = 1; i <= 2; ++i) {
      Pipe& p = i == 1 ? out : err;
      if (p.fd[0] < 0 || !(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd[0], buf, sizeof buf);
      if (n > 0) {
        (i == 1 ? result.output : result.errors).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        p.CloseEnd(0);
      }
    }
  }
  if (broke_pipe) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("wait for {}: {}", argv[0], ErrnoText(errno));
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_status = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace base
