// Signals and the end of standard input as stop conditions.
#include "cmd/dovand/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/sync.h"

namespace dovand::cmd {
namespace {

// The write end of the catching StopSignals' pipe, for the handler.
std::atomic<int> g_signal_pipe{-1};

// Runs in signal context, so it only loads an atomic and calls write, and puts errno back for
// whatever code it interrupted. The cancelling itself happens on the watcher thread.
void OnSignal(int signo) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    // SIGINT is 2 and SIGTERM 15 on Linux, so neither can be mistaken for the 'q' (113) that
    // Release sends.
    char b = static_cast<char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

void SetAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Restarts many interrupted system calls, but not poll, which is why the poll loops handle EINTR
  // themselves.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

base::Result<std::unique_ptr<StopSignals>> StopSignals::Catch(const base::Context& parent) {
  std::unique_ptr<StopSignals> s(new StopSignals());
  // Non-blocking so that the handler can never hang on a full pipe; a byte lost then does no harm,
  // as earlier ones are still waiting to cancel.
  if (::pipe2(s->pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::Failf("dovand: catch the stop signals: {}", std::strerror(errno));
  std::tie(s->ctx_, s->cancel_) = base::WithCancel(parent);
  try {
    s->watcher_ = std::thread([p = s.get()] { p->Watch(); });
  } catch (const std::system_error& e) {
    ::close(s->pipe_[0]);
    ::close(s->pipe_[1]);
    // Makes a later Release return at once, so the two descriptors just closed are not closed
    // again.
    s->released_ = true;
    return base::Failf("dovand: catch the stop signals: {}", e.what());
  }
  // Stored before the handler is installed, so the first signal already finds a pipe to write to.
  g_signal_pipe.store(s->pipe_[1]);
  SetAction(OnSignal);
  return s;
}

void StopSignals::Watch() {
  base::NameThisThread("stop-signals");
  for (;;) {
    pollfd p{pipe_[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char b;
    ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The quit byte ends the thread without cancelling; a signal byte cancels and keeps the loop
    // running until Release.
    if (n <= 0 || b == 'q') return;
    cancel_();
  }
}

// Calling it again does nothing. The pipe is closed only after the join, because the watcher polls
// it until it reads the quit byte.
void StopSignals::Release() {
  if (released_) return;
  released_ = true;
  // The default actions first: from here a signal ends the process.
  SetAction(SIG_DFL);
  g_signal_pipe.store(-1);
  char q = 'q';
  (void)!::write(pipe_[1], &q, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

base::Result<std::unique_ptr<StdinTie>> StdinTie::Start(const base::Context& parent, int fd,
                                                        logsink::LogFunc log) {
  std::unique_ptr<StdinTie> t(new StdinTie());
  t->wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (t->wake_ < 0) return base::Failf("dovand: watch standard input: {}", std::strerror(errno));
  std::tie(t->ctx_, t->cancel_) = base::WithCancel(parent);
  try {
    t->reader_ = std::thread([p = t.get(), fd, log = std::move(log)] { p->Read(fd, log); });
  } catch (const std::system_error& e) {
    ::close(t->wake_);
    // Keeps the destructor from writing to or closing the descriptor a second time.
    t->wake_ = -1;
    return base::Failf("dovand: watch standard input: {}", e.what());
  }
  return t;
}

// Input is read and thrown away; only its end or a failure matters, and both cancel the context.
void StdinTie::Read(int fd, const logsink::LogFunc& log) {
  base::NameThisThread("stdin-tie");
  std::string err = "<nil>";
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = fmt::format("read /dev/stdin: {}", std::strerror(errno));
      break;
    }
    // Tested before the input, so the destructor's wake-up wins even when data is waiting.
    if (p[1].revents) return;  // told to stop: not the end of the input
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) err = fmt::format("read /dev/stdin: {}", std::strerror(errno));
    break;
  }
  // Silent when a stop is already under way, since the input's end is then not the cause.
  if (!ctx_.Done())
    log(fmt::format("stdin closed ({}): whatever started this daemon is gone or asked it to stop",
                    err));
  cancel_();
}

// Wakes the reader, joins it, and only then closes the eventfd it polls.
StdinTie::~StdinTie() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (wake_ >= 0) ::close(wake_);
  if (cancel_) cancel_();
}

}  // namespace dovand::cmd
